# Writes the application icon (a PNG) into a source file as bytes, served by
# embedded_app_icon(). The file is touched only when its text changes.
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
  "// Generated from icons/${name}.\n"
  "#include \"shell/assets.hpp\"\n\n"
  "namespace corvane {\n"
  "namespace {\n\n"
  "constexpr unsigned char kAppIcon[${size}] = {\n${lines}};\n\n"
  "}  // namespace\n\n"
  "std::string_view embedded_app_icon() { return {reinterpret_cast<const char*>(kAppIcon), sizeof kAppIcon}; }\n\n"
  "}  // namespace corvane\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
