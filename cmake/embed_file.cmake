# Writes a file's bytes into a source file, served by one function returning
# them as a string_view. The output is touched only when its text changes.
#   cmake -DINPUT=<file> -DOUTPUT=<cpp> -DINCLUDE=<header> -DFUNCTION=<name> -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
set(lines "")
set(at 0)
while(at LESS digits)
  string(SUBSTRING "${hex}" ${at} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND lines "    ${chunk}\n")
  math(EXPR at "${at} + 32")
endwhile()
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${name}.\n"
  "#include \"${INCLUDE}\"\n\n"
  "namespace corvane {\n"
  "namespace {\n\n"
  "constexpr unsigned char kEmbedded[${size}] = {\n${lines}};\n\n"
  "}  // namespace\n\n"
  "std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kEmbedded), sizeof kEmbedded}; }\n\n"
  "}  // namespace corvane\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
