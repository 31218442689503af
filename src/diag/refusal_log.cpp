#include "diag/refusal_log.h"

namespace diag {

bool admit_refusal_entry(const wchar_t* /*client*/) { return true; }

}  // namespace diag
