// A loadable library that is no plug-in: it exports none of the entry points.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int not_a_plugin(void) { return 1; }
#else
extern "C" __attribute__((visibility("default"))) int not_a_plugin(void) { return 1; }
#endif
