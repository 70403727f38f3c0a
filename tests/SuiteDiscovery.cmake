# Run after a test program is built: lists its GoogleTest suites and writes one CTest test per suite, so
# that a suite's tests share one start of the program (loading it and its Qt set-up cost more than most
# tests). Called with EXE, OUT (the file of tests to write), PREFIX (the tests' names begin with it: two
# programs may hold suites of one name), TIMEOUT and ENV (KEY=VALUE pairs, ";"-joined).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(tests "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end the name with a dot ("Suite." or "Prefix/Suite/0.").
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite ${CMAKE_MATCH_1})
    set(test ${PREFIX}${suite})
    string(APPEND tests "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND tests "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT}")
    if(ENV)
      string(APPEND tests " ENVIRONMENT [==[${ENV}]==]")
    endif()
    string(APPEND tests ")\n")
  endif()
endforeach()
file(WRITE ${OUT} "${tests}")
