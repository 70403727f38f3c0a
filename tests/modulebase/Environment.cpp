/*
 * Instantiates the shared Qt test environment under the name test_modulebase.
 */
#include "common/QtEnvironment.h"

KW_QT_TEST_ENVIRONMENT("test_modulebase")
