// Kinds of fault the static analysis must report (scripts/tidy.sh runs it on
// this file first and fails when it finds nothing here). Never built.
// clang-format off
extern "C" int atexit(void (*function)(void));

void on_exit_hook();

int planted(int value) {
    atexit(on_exit_hook);  // an unchecked result
    if (value > 0)
        value = 1;
        value += 2;  // indented as if the condition guarded it
    return value;
}
