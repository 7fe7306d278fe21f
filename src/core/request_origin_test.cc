/*
 * Checks originMatchesURL() against a table of origin and URL pairs, and through it how
 * originOfURL() treats letter case, default ports, user info and opaque origins.
 */
#include "core/request_origin.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(RequestOriginTest, OriginMatchesThePagesAddressAsABrowserWritesIt) {
  const struct {
    const char* origin;
    const char* url;
    bool matches;
  } rows[] = {
      {"http://127.0.0.1:8000", "http://127.0.0.1:8000/p?q#f", true},
      {"https://example.com", "https://Example.COM:443/x", true},
      {"http://example.com", "http://user:pw@example.com:80/", true},
      {"http://[::1]:3000", "http://[::1]:3000/", true},
      {"null", "file:///home/me/page.html", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"https://evil.example", "https://example.com/", false},
      {"http://example.com", "https://example.com/", false},
      {"null", "data:text/html,hi", false},
      {"null", "", false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    // EXPECT lets the remaining rows run after a mismatch, and the streamed pair tells which row
    // failed.
    EXPECT_EQ(originMatchesURL(row.origin, row.url), row.matches) << row.origin << " / " << row.url;
  }
}

}  // namespace
}  // namespace nimbrel
