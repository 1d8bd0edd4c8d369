#pragma once
// How the system makes a libcurl request handle: the one place for what every transfer keeps,
// the HTTP client's and the crash sender's alike.
#include <curl/curl.h>

namespace qorb::http {

// libcurl's process-wide set-up, done once; any call before the first handle or multi handle.
void init_libcurl();

// A request handle that speaks only http and https (redirects included), never uses signals,
// and never waits for a name lookup: a transfer ended during its lookup (cancelled, timed out,
// its client shut down) leaves the lookup's thread to finish on its own, which then frees what
// it holds. Without that, ending the transfer waits for the system resolver, which gives up on
// a name server that never answers only after its own time-outs (10 s and more). nullptr when
// libcurl has no memory.
CURL* new_request_handle();

}  // namespace qorb::http
