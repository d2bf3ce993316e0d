// Preloaded in front of libpython, this replaces the interpreter's version
// text with $TAVOLEN_FAKE_VERSION, so the import-time version check can be
// tested against other interpreters.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char *Py_GetVersion(void)
{
    const char *version = std::getenv("TAVOLEN_FAKE_VERSION");
    return version != nullptr ? version : "2.7.18 (fake)";
}
