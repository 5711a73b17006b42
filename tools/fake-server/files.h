// File downloads of the test server: single byte ranges, strong ETags, If-Range, throttling and cut
// connections.
#pragma once

#include "state.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace qm::fakeserver {

// Sets headers and a body provider on res for spec and returns the status. Called with s.mu held; the body is
// produced later, without the lock.
int prepareFile(FakeServer::Impl& s, const FileSpec& spec, const httplib::Request& req,
                httplib::Response& res);

}  // namespace qm::fakeserver
