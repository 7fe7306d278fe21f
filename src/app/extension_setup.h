// Setting up the browser extension: the pairing code the user pastes into the extension's own
// pairing page, and the local page (extension.html in the app folder) with the steps to install
// the extension in Chromium and Firefox ESR, pair it and join a tab.
//
// The pairing code holds the page key, so it travels only by the clipboard; the setup page holds
// neither, only where the extension's files are on this machine. Plain functions, no Qt; any
// thread may use them.
#ifndef NIMBREL_APP_EXTENSION_SETUP_H_
#define NIMBREL_APP_EXTENSION_SETUP_H_

#include <string>
#include <string_view>

#include "app/bundle.h"
#include "protocol/protocol_error.h"

namespace nimbrel {

struct ExtensionSetup {
  static constexpr std::string_view kFileName = "extension.html";
  static constexpr std::string_view kTitle = "Set up the Nimbrel extension";
  // What starts a pairing code; the extension reads the key after it.
  static constexpr std::string_view kPairingPrefix = "nimbrel-pair:";

  // "nimbrel-pair:<key>".
  static std::string pairingCode(std::string_view key);

  // Where the extension's files are: the folder Chromium loads unpacked, the one Firefox loads
  // for a session (by its manifest.json) and the package Firefox installs.
  struct Files {
    std::string chromium;
    std::string firefox;
    std::string xpi;

    // The files inside `folder`: chromium/, firefox/ and nimbrel.xpi.
    static Files in(const std::string& folder);
  };

  // The folder that holds the extension, the first of these that has a chromium/manifest.json:
  // share/nimbrel/extension in the bundle (as installed); extension/ beside the bundle (a build
  // tree stages the app in <build>/bundle and the extension in <build>/extension); else
  // kSystemFolder, where the package puts it.
  static std::string folder(const Bundle& bundle);
  static constexpr const char* kSystemFolder = "/usr/share/nimbrel/extension";

  // The setup page for the extension at `files`: why to use it, how to install it in each
  // browser, how to pair it and join a tab, with small inline drawings. Every path is
  // HTML-escaped; nothing on the page loads from anywhere and it runs no script.
  static std::string html(const Files& files);

  // Writes html(files) to `folder`/extension.html as LocalPage::write does, and returns its path.
  static Result<std::string> write(const std::string& folder, const Files& files);
};

}  // namespace nimbrel

#endif  // NIMBREL_APP_EXTENSION_SETUP_H_
