# Read by CTest after the discovered tests, in sanitizer builds only. clang 14's LeakSanitizer misreads a
# dynamic thread-local block of glibc 2.36 in this one test's process and crashes in its own scan at exit
# ("Tracer caught signal 11"), after every check of the test has passed. The test keeps its checks; only
# the leak scan is left out.
set_tests_properties("ModuleContainer.TabPastTheModulesEndsMovesToTheHostsControls"
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
