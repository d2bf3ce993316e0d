// Embeds the interpreter, imports tavolen from the linked-in sources so that
// ModuleState is filled the way a real import fills it, then runs the tests.
#include <Python.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "module/module_state.h"

extern "C" void inittavolen(void);

// The host keeps the pointer, and takes it as writable text.
static char python_home[] = TAVOLEN_PYTHON_PREFIX;

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    Py_SetPythonHome(python_home);
    // No site-packages: only the standard library may shape the process.
    Py_NoSiteFlag = 1;
    Py_DontWriteBytecodeFlag = 1;
    if (PyImport_AppendInittab("tavolen", inittavolen) < 0) {
        std::fprintf(stderr, "cannot register the tavolen module\n");
        return 2;
    }
    Py_Initialize();
    PyObject *module = PyImport_ImportModule("tavolen");
    if (module == NULL) {
        PyErr_Print();
        return 2;
    }
    if (module_state.method_object_type == NULL || module_state.module_dict == NULL) {
        std::fprintf(stderr, "importing tavolen left ModuleState empty\n");
        return 2;
    }

    int status = RUN_ALL_TESTS();

    Py_DECREF(module);
    Py_Finalize();
    return status;
}
