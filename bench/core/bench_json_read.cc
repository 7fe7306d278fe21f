// How fast three readers check a page's result text, and which of them take every text a
// browser's JSON.stringify writes: the app's own reader (json::check), simdjson's DOM parser,
// and a Boost.JSON basic_parser whose handler only copies number texts.
//
// Prints, for each value, the median CPU time of a check and the throughput, or why a reader
// refused the text.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <functional>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <simdjson.h>

#include "protocol/json_reader.h"
#include "protocol/json_text.h"

namespace {

// Copies the text of each number (as an exact reader would keep it) and nothing else.
struct NumberTextHandler {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  std::string number;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool whole(string_view s) {
    number.append(s.data(), s.size());
    number.clear();
    return true;
  }
  bool on_int64(int64_t, string_view s, error_code&) { return whole(s); }
  bool on_uint64(uint64_t, string_view s, error_code&) { return whole(s); }
  bool on_double(double, string_view s, error_code&) { return whole(s); }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Each reader's verdict on a text: well-formed, or why not.
nimbrel::Status refused(std::string why) {
  return nimbrel::ProtocolError{nimbrel::ProtocolErrorCode::malformedRequest, std::move(why)};
}

nimbrel::Status ours(const std::string& text) { return nimbrel::json::check(text); }

nimbrel::Status boostBasic(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = nimbrel::json::kMaxDepth;
  boost::json::basic_parser<NumberTextHandler> parser(options);
  boost::system::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return refused(ec.message());
  return {};
}

simdjson::dom::parser& simdParser() {
  static simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    if (p.allocate(64 << 20, nimbrel::json::kMaxDepth)) std::abort();
    return p;
  }();
  return parser;
}

nimbrel::Status simd(const simdjson::padded_string& text) {
  auto result = simdParser().parse(text);
  if (result.error()) return refused(simdjson::error_message(result.error()));
  return {};
}

// A JSON string of `n` bytes of mixed scripts and emoji, as JSON.stringify writes it.
std::string mixedScripts(size_t n) {
  const char* pieces[] = {"Hello ", "\xe4\xb8\xad\xe6\x96\x87 ", "\xd0\xaf\xd0\xb7 ",
                          "\xf0\x9f\x98\x80", "\\\"q\\\" ", "\xd8\xb9\xd8\xb1 ", "\\n"};
  std::string out = "\"";
  for (size_t i = 0; out.size() < n; ++i) out += pieces[i % 7];
  return out + "\"";
}

std::string randomDoubles(size_t count) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    nimbrel::json::appendDouble(out, unit(random) * std::pow(10.0, -20 + int(i % 41)));
  }
  return out + "]";
}

std::string smallObjects(size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
           R"(","ok":true,"score":0.)" + std::to_string(i * 7919 % 1000) + "}";
  }
  return out + "]";
}

// CPU time of this thread in milliseconds: on a machine shared with other work, the time a
// reader spends, not the time it waits for the processor.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string quoted(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

double medianMs(const std::function<void()>& run, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const double start = threadCpuMs();
    run();
    ms.push_back(threadCpuMs() - start);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  struct Value {
    const char* name;
    std::string text;
  };
  const Value values[] = {
      {"1 MB ASCII string", quoted(std::string(1 << 20, 'x'))},
      {"4 MB mixed scripts", mixedScripts(4 << 20)},
      {"50,000 small objects", smallObjects(50000)},
      {"100,000 random doubles", randomDoubles(100000)},
      {"integer 123456789012345678901", "123456789012345678901"},
      {"lone surrogate", R"(["a\ud83d"])"},
      {"nesting 1,000", std::string(1000, '[') + std::string(1000, ']')},
  };
  std::printf("%-30s %10s %28s %28s %28s\n", "value", "bytes", "nimbrel json::check",
              "simdjson 3.0.1 DOM", "Boost.JSON basic_parser");
  for (const Value& v : values) {
    const simdjson::padded_string padded(v.text);
    const int rounds = v.text.size() > 100000 ? 31 : 1001;
    auto cell = [&](const std::function<nimbrel::Status()>& reader) {
      const nimbrel::Status read = reader();
      if (!read.ok()) return "refused: " + read.error().message.substr(0, 18);
      const double ms = medianMs([&] { (void)reader(); }, rounds);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.3f ms %6.2f GB/s", ms, v.text.size() / ms / 1e6);
      return std::string(buf);
    };
    std::printf("%-30s %10zu %28s %28s %28s\n", v.name, v.text.size(),
                cell([&] { return ours(v.text); }).c_str(), cell([&] { return simd(padded); }).c_str(),
                cell([&] { return boostBasic(v.text); }).c_str());
  }
}
