// The crash tests' fault point, called after every log line. Each DLL target links
// exactly one definition: fault_point_off.cpp (webmoat.dll, the test programs) does
// nothing; fault_point_on.cpp (webmoat_faults.dll only) may end the process.
#pragma once

namespace webmoat {

void fault_point_after_log_line() noexcept;

}  // namespace webmoat
