// Linked into every program so the leak checker of the sanitizer build reads it at
// start. Fontconfig, the toolkit, the web engine and the session bus keep caches
// for the life of the process (font sets, the JavaScript heap's roots, GIO's type
// registry, the bus connection) and free none of them at exit; how much of that
// the checker sees depends on the machine's font cache, so a test would pass on
// one machine and fail on the next. None of these libraries is built with frame
// pointers, so their stacks end inside them and are matched by library. The rest
// of our leaks still show.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libdbus-1.so\n";
}
