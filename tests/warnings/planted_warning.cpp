// Compiled by check_werror.py with each target's own compile command: clean
// as it stands, and a warning once one of the TAVOLEN_PLANT_* macros is
// defined, which the tree's flags must turn into an error.
int tavolen_planted_warning(int choice)
{
#if defined(TAVOLEN_PLANT_UNUSED_VARIABLE)
    int unused = choice;  // -Wunused-variable, at every optimisation level
#endif
#if defined(TAVOLEN_PLANT_MAYBE_UNINITIALIZED)
    // -Wmaybe-uninitialized: seen only by the optimiser's data-flow passes.
    int value;
    if (choice > 3)
        value = choice * 7;
    return value;
#else
    return choice;
#endif
}
