// Embeds the interpreter, imports tavolen from the linked-in sources so that
// ModuleState is filled the way a real import fills it, then runs the tests.
#include <Python.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "host/spellings.h"
#include "tests/harness/harness_support.h"

#if TAVOLEN_PY3
extern "C" PyObject *PyInit_tavolen(void);
#define TAVOLEN_INIT_FUNCTION PyInit_tavolen
#else
extern "C" void inittavolen(void);
#define TAVOLEN_INIT_FUNCTION inittavolen
#endif

// No site-packages: only the standard library may shape the process.
// 3.8 configures an interpreter through PyConfig, and from 3.11 the older
// global settings are deprecated; 3.6 and 3.7 only have those.
static bool start_interpreter(void)
{
#if TAVOLEN_PY38
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.site_import = 0;
    config.write_bytecode = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, TAVOLEN_PYTHON_PREFIX);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "cannot start the interpreter: %s\n",
                     status.err_msg != NULL ? status.err_msg : "?");
        return false;
    }
#elif TAVOLEN_PY3
    // The host keeps the pointer for the life of the process.
    static wchar_t *python_home = Py_DecodeLocale(TAVOLEN_PYTHON_PREFIX, NULL);
    if (python_home == NULL) {
        std::fprintf(stderr, "cannot decode the interpreter's home\n");
        return false;
    }
    Py_SetPythonHome(python_home);
    Py_NoSiteFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_Initialize();
#else
    // The host keeps the pointer, and takes it as writable text.
    static char python_home[] = TAVOLEN_PYTHON_PREFIX;
    Py_SetPythonHome(python_home);
    Py_NoSiteFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    Py_Initialize();
#endif
    return true;
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    if (PyImport_AppendInittab("tavolen", TAVOLEN_INIT_FUNCTION) < 0) {
        std::fprintf(stderr, "cannot register the tavolen module\n");
        return 2;
    }
    if (!start_interpreter())
        return 2;
    PyObject *module = PyImport_ImportModule("tavolen");
    if (module == NULL) {
        PyErr_Print();
        return 2;
    }
    if (harness_state() == NULL || harness_state()->method_object_type == NULL ||
        harness_state()->reporting.entry_globals == NULL) {
        std::fprintf(stderr, "importing tavolen left ModuleState empty\n");
        return 2;
    }

    int status = RUN_ALL_TESTS();

    Py_DECREF(module);
    Py_Finalize();
    return status;
}
