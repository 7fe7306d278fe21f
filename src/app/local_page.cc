/*
 * Builds the shared head of a local page, escapes text for it, and puts a finished page on disk.
 * Writing goes in stages: check the folder, fill and flush a temporary file, then rename it over
 * the target, so a failure before the rename leaves the earlier page as it was.
 */
#include "app/local_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app_folder.h"

namespace nimbrel::LocalPage {

// Only the title is escaped; width and style go into the style sheet as given, so they must
// already be valid CSS.
std::string opening(std::string_view title, std::string_view width, std::string_view style) {
  const std::string escaped = escape(title);
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<title>" + escaped + "</title>\n"
         "<style>\n"
         "body { font: 15px/1.5 system-ui, sans-serif; max-width: " + std::string(width) +
         "; margin: 3em auto; padding: 0 1em; color: #1d2330; }\n" + std::string(style) +
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<h1>" + escaped + "</h1>\n";
}

// Reads each input character once, so the ampersands it adds are not escaped again; a second pass
// over the result would do that.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> write(const std::string& folder, std::string_view fileName,
                          std::string_view html, std::string_view what) {
  const std::string path = folder + "/" + std::string(fileName);
  auto cannotWrite = [&](const std::string& reason) {
    return ProtocolError{ProtocolErrorCode::internalFailure,
                         "cannot write the " + std::string(what) + " " + path + ": " + reason};
  };
  if (Status usable = AppFolder::check(folder); !usable.ok()) {
    return cannotWrite(usable.error().message);
  }
  // Written beside the page under a name of this process's, then moved over it.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".new";
  ::unlink(temporary.c_str());
  // O_EXCL fails if the name exists, hence the unlink before it, which clears a leftover file of
  // that name.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return cannotWrite(std::strerror(errno));
  size_t done = 0;
  // A call may take only part of the data, so `done` marks where the next one resumes.
  while (done < html.size()) {
    const ssize_t n = ::write(fd, html.data() + done, html.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The mode is set on the descriptor too: a umask may have narrowed it, never widened it, but
  // the file must end up exactly 0600.
  const bool written = done == html.size() && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno before the reason is reported.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failed = written ? errno : error;
    ::unlink(temporary.c_str());
    return cannotWrite(std::strerror(failed));
  }
  return path;
}

}  // namespace nimbrel::LocalPage
