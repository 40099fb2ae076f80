#pragma once
// The supervisor of one started service (the program brenlow-svcd).
//
//   brenlow-svcd --run <database dir> <service name>
//       started by Service::start with the service's run lock on fd 3 and the ready pipe on
//       fd 4; detaches, launches the service's command line with a control channel, relays
//       controls, records status reports and applies the failure actions until the service has
//       stopped for good.
//   brenlow-svcd --start-auto
//       starts every service of the database whose start type is automatic (for boot scripts).

namespace platform {

int service_supervisor_main(int argc, char** argv);

}  // namespace platform
