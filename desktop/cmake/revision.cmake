# Writes the short revision of the source tree into a header, touching the
# file only when the revision changed (so a build without a new commit
# recompiles nothing).
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=8 HEAD
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status
  ERROR_QUIET)
if(NOT status EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}"
  CONTENT "#pragma once\n#define CORVANE_REVISION \"${revision}\"\n"
  @ONLY)
