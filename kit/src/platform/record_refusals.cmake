# cmake -DCOMPILER=<c++> -DSOURCE=<record_refusals.cxx> -DINCLUDE=<kit/src> -P record_refusals.cmake
# The sound tables of SOURCE must compile; with CORVANE_FAULTY, each faulty
# table must be refused, named by its fault.
set(expected
    "kBuiltWhole=table_of_a_record_with_constructors_must_be_partial"
    "kForeign=table_names_a_member_of_another_record"
    "kMissing=table_leaves_out_a_member_of_its_record"
    "kScannedOne<1>=scanned_table_holds_a_member_the_scan_cannot_read"
    "kScannedOne<2>=scanned_table_holds_a_member_the_scan_cannot_read"
    "kScannedOne<3>=scanned_table_holds_a_member_the_scan_cannot_read"
    "kScannedOne<4>=scanned_table_holds_a_member_the_scan_cannot_read"
    "kScannedOne<5>=scanned_table_holds_a_member_the_scan_cannot_read"
    "kTwice=table_names_a_member_twice")

set(compile ${COMPILER} -std=c++23 -fsyntax-only -I${INCLUDE} -x c++ ${SOURCE})
execute_process(COMMAND ${compile} RESULT_VARIABLE sound_status ERROR_VARIABLE sound_errors)
if(NOT sound_status EQUAL 0)
  message(FATAL_ERROR "the sound tables do not compile:\n${sound_errors}")
endif()

execute_process(COMMAND ${compile} -DCORVANE_FAULTY RESULT_VARIABLE faulty_status ERROR_VARIABLE faulty_errors)
if(faulty_status EQUAL 0)
  message(FATAL_ERROR "the faulty tables compile")
endif()
# Each refusal: the table being built, then the fault that stops it.
string(REGEX MATCHALL "::k[A-Za-z0-9_<>]+\\)\\)->|error: [^\n]*record_detail::[a-z0-9_]+\\(\\)" steps "${faulty_errors}")
set(found)
set(table "")
foreach(step IN LISTS steps)
  if(step MATCHES "^::(k[A-Za-z0-9_<>]+)\\)\\)->$")
    set(table ${CMAKE_MATCH_1})
  elseif(step MATCHES "record_detail::([a-z0-9_]+)\\(\\)$")
    list(APPEND found "${table}=${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "refusals found:\n${found}\nexpected:\n${expected}\ncompiler:\n${faulty_errors}")
endif()
list(LENGTH found count)
message(STATUS "${count} faulty tables refused")
