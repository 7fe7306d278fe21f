#include "browser/join/page_registration.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kEuro = "\xE2\x82\xAC";  // three bytes

// Each text is cut to its own bound, never inside a character, and marks the cut; texts at the
// bound stay whole.
TEST(PageRegistrationTest, BoundsWhatAPageSaysAboutItself) {
  const std::string site = "https://a.example/";
  const struct {
    const char* name;
    std::string PageRegistration::*field;
    size_t bound;
  } fields[] = {
      {"url", &PageRegistration::url, kMaxURLBytes},
      {"title", &PageRegistration::title, kMaxTitleBytes},
      {"ua", &PageRegistration::userAgent, kMaxUserAgentBytes},
  };
  for (const auto& f : fields) {
    const std::string atBound = site + std::string(f.bound - site.size(), 'x');
    // The first euro sign would cross into the room kept for the ellipsis: the cut goes before it.
    const std::string euros = site + std::string(f.bound - site.size() - 4, 'x') + kEuro + kEuro;
    const struct {
      std::string text, kept;
    } rows[] = {
        {"", ""},
        {site, site},
        {atBound, atBound},
        {atBound + "y", atBound.substr(0, f.bound - 3) + kEllipsis},
        {euros, euros.substr(0, f.bound - 4) + kEllipsis},
        {std::string(7 * 1024 * 1024, 'T'), std::string(f.bound - 3, 'T') + kEllipsis},
    };
    for (const auto& row : rows) {
      PageRegistration page{"id", "u", "t", "ua", true, "key", "", "bookmark"};
      page.*f.field = row.text;
      const PageRegistration cut = bounded(page);
      EXPECT_EQ(cut.*f.field, row.kept) << f.name << " of " << row.text.size() << " bytes";
      EXPECT_LE((cut.*f.field).size(), f.bound) << f.name;
      EXPECT_EQ(bounded(cut), cut) << f.name << ": a second cut changes nothing";
      // The other members are left alone.
      PageRegistration rest = cut;
      rest.*f.field = page.*f.field;
      EXPECT_EQ(rest, page) << f.name;
    }
  }
}

TEST(PageRegistrationTest, ReadsTheQueryWithinBounds) {
  const std::string title(5000, 'T');
  std::optional<HTTPRequest> request = HTTPRequest::parse(
      "GET /events?id=p1&url=https%3A%2F%2Fa.example%2F&title=" + title +
      "&ua=UA&hidden=true&key=K&via=bookmark HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(readRegistration(*request),
            (PageRegistration{"p1", "https://a.example/",
                              std::string(kMaxTitleBytes - 3, 'T') + kEllipsis, "UA", true, "K",
                              "", "bookmark"}));
}

// A page is kept under the address its browser vouched for, with the origin it is counted under.
TEST(PageRegistrationTest, KeepsTheVouchedAddressAndOrigin) {
  const PageRegistration page{"p1", "about:blank", "T", "UA", false, "K", "", ""};
  std::optional<PageRegistration> kept = vouched(page, RequestSource{"https://a.example", true});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->url, "about:blank (https://a.example)");
  EXPECT_EQ(kept->origin, "https://a.example");
  EXPECT_EQ(kept->title, "T");

  std::optional<PageRegistration> program = vouched(page, RequestSource{});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->url, "about:blank");
  EXPECT_EQ(program->origin, "");

  EXPECT_FALSE(vouched(page, RequestSource{"null", true}));
  EXPECT_FALSE(vouched(page, RequestSource{std::nullopt, true}));
}

// How a page joined is the app's to record: an extension's origin is the extension whatever the
// page says, a web page is the bookmark only when it says so and never the extension, and a
// program joined through no browser.
TEST(PageRegistrationTest, SettlesHowThePageJoinedByItsOrigin) {
  const std::string extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const std::string app = "https://strict.example/app";
  const std::string file = "file:///home/me/notes.html";
  const RequestSource program{};
  const auto from = [](std::string origin) { return RequestSource{std::move(origin), true}; };
  const struct {
    RequestSource source;
    std::string url, claimed, recorded;
  } rows[] = {
      {from(extension), app, "", "extension"},
      {from(extension), app, "bookmark", "extension"},
      {RequestSource{extension, false}, app, "snippet", "extension"},
      {from("moz-extension://0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10"), app, "bookmark", "extension"},
      {from("https://strict.example"), app, "bookmark", "bookmark"},
      {from("https://strict.example"), app, "snippet", "snippet"},
      {from("https://strict.example"), app, "", "snippet"},  // a snippet made before pages said
      {from("https://strict.example"), app, "extension", "snippet"},
      {from("https://strict.example"), app, "Bookmark", "snippet"},
      {from("null"), file, "bookmark", "bookmark"},
      {from("null"), file, "extension", "snippet"},
      {program, app, "bookmark", ""},
      {program, app, "extension", ""},
  };
  for (const auto& row : rows) {
    const std::string name = row.source.origin.value_or("(program)") + " says " + row.claimed;
    const PageRegistration page{"p1", row.url, "T", "UA", false, "K", "", row.claimed};
    std::optional<PageRegistration> kept = vouched(page, row.source);
    ASSERT_TRUE(kept) << name;
    EXPECT_EQ(kept->via, row.recorded) << name;
  }
}

// Every tab an extension joins sends the extension's origin: each counts under the site it shows,
// as a web page of that site would, and the rest under the extension. Others count as they came.
TEST(PageRegistrationTest, AnExtensionsTabCountsUnderItsOwnSite) {
  const std::string extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
  const RequestSource program{};
  const struct {
    std::optional<std::string> origin;
    std::string url, counted;
  } rows[] = {
      {extension, "https://strict.example/app?q=1", "https://strict.example"},
      {extension, "http://127.0.0.1:8123/page.html", "http://127.0.0.1:8123"},
      {extension, "https://a.example?q=/x", "https://a.example"},
      {extension, "https://a.example#top", "https://a.example"},
      {extension, "https://a.example", "https://a.example"},
      {"moz-extension://0b7e5a2c-7a55-4c3c-9c6d-3c4c3f7c6a10", "https://b.example/",
       "https://b.example"},
      {extension, "about:blank", extension},
      {extension, "file:///home/me/notes.html", extension},
      {extension, "https://", extension},
      {extension, "chrome://newtab/", extension},
      {"https://a.example", "https://a.example/app", "https://a.example"},
      {"null", "file:///home/me/notes.html", "null"},
      {std::nullopt, "https://b.example/", ""},
  };
  for (const auto& row : rows) {
    const PageRegistration page{"p1", row.url, "T", "UA", false, "K", "", ""};
    std::optional<PageRegistration> kept =
        vouched(page, row.origin ? RequestSource{*row.origin, true} : program);
    ASSERT_TRUE(kept) << row.url;
    EXPECT_EQ(countedOrigin(*kept), row.counted) << row.origin.value_or("(program)") << " " << row.url;
  }
}

}  // namespace
}  // namespace nimbrel
