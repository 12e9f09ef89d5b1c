#pragma once
// The service start's step for the device library image.

namespace service {

// Empties factLib and reads the built-in default image into it (logged, lib.json written),
// under libMu. A failure is logged; the service goes on with an empty factLib.
void loadFactoryLib();

}  // namespace service
