// refusal_writer COUNT CLIENT...: refuses COUNT jobs of each client in turn,
// as fast as it can, and ends; exit code 1 when a refusal left another
// last-error value than its code.
#define LOG_MODULE "..\\src\\Service"
#include <cstdlib>

#include "diag/refusal_log.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const int count = _wtoi(argv[1]);
    for (int i = 0; i < count; ++i) {
        for (int client = 2; client < argc; ++client) {
            LOG_REFUSAL(argv[client], ERROR_ACCESS_DENIED,
                        L"processing(): job %d of \"%ls\" refused.", i, argv[client]);
            if (GetLastError() != ERROR_ACCESS_DENIED) return 1;
        }
    }
    return 0;
}
