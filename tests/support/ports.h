// File: ports.h. A loopback port that nothing listens on, for a peer that is down or a server
// of a test's own to start there:
//
//   const int port = tests::support::ClosedLoopbackPort();
//   ASSERT_NE(port, 0);
//
// The port was bound once by the kernel's choice and closed again; another process may take it
// later, so a test that needs it to stay closed uses it at once.
#pragma once

namespace tests::support {

// The port, or 0 when no socket could be bound.
int ClosedLoopbackPort();

}  // namespace tests::support
