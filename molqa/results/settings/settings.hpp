// Stand-in for the results service's settings module: only the base
// address of the service's web viewer, `ADVERTISED_URL` (ends in "/"),
// which the caller sets at start-up. Empty when not provided: then no
// section links are made. Read on the event loop; set before serving.
#pragma once

#include <string>

namespace molqa::results::settings {

// The base address, or the empty text when none was set.
std::string ADVERTISED_URL();
void set_advertised_url(std::string url);

}  // namespace molqa::results::settings
