// The test host's container carries a Qt invokable method, made by moc from the header beside.
#include "tests/recovery-ui/TestHost.h"
#include "moc_TestHost.cpp"
