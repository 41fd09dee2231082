/*
 * Turns argv into an Options value by looping over getopt_long_only, which accepts both -name and
 * --name. An option with a value overwrites its default, so the last of several repeats wins. The
 * early returns set an exit code of 0 or 2, which the caller must check before it uses the
 * options. The word that stops the loop becomes the command.
 */
#include "cli/options.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

namespace tivel {

namespace {

void PrintUsage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -admin string\n"
               "    \tinitial admin username (default \"admin\")\n"
               "  -archive string\n"
               "    \tbackup to restore\n"
               "  -confirm\n"
               "    \tconfirm import after preview\n"
               "  -data string\n"
               "    \tpersistent directory (default \"/var/lib/tivel-247\")\n"
               "  -media-root string\n"
               "    \tinitial media root (default \"/home\")\n"
               "  -port int\n"
               "    \tinitial HTTP port (default 2477)\n"
               "  -source string\n"
               "    \tuser database to import\n"
               "Commands: version, init, serve (default), backup, restore, import\n",
               prog);
}

// The option name as written in `arg`: without its leading dashes and
// without an "=value" part.
std::string_view OptionName(std::string_view arg) {
  // An argument of dashes alone gives npos, which min cuts to the full size, since remove_prefix
  // past the end is undefined. "--port=80" becomes "port=80" here and "port" below.
  arg.remove_prefix(std::min(arg.find_first_not_of('-'), arg.size()));
  return arg.substr(0, arg.find('='));
}

// Starting at 1000 keeps these values apart from the character codes getopt itself returns, such
// as '?' for an unknown option.
enum : int { kData = 1000, kPort, kMediaRoot, kAdmin, kArchive, kSource, kConfirm, kHelp };

}  // namespace

Options ParseOptions(int argc, char** argv, int& exitCode) {
  exitCode = -1;
  Options o;
  static const option kLong[] = {
      {"data", required_argument, nullptr, kData},         {"port", required_argument, nullptr, kPort},
      {"media-root", required_argument, nullptr, kMediaRoot}, {"admin", required_argument, nullptr, kAdmin},
      {"archive", required_argument, nullptr, kArchive},   {"source", required_argument, nullptr, kSource},
      {"confirm", no_argument, nullptr, kConfirm},         {"help", no_argument, nullptr, kHelp},
      {"h", no_argument, nullptr, kHelp},                  {nullptr, 0, nullptr, 0},
  };
  const char* prog = argc > 0 ? argv[0] : "tivel";
  // getopt keeps its position in globals, so scanning is set to begin right after the program
  // name.
  optind = 1;
  opterr = 1;
  for (;;) {
    // Taken before the call, because getopt moves optind past the option and any separate value;
    // argv[at] is still the option as written.
    const int at = optind;
    int index = -1;
    // "+": stop at the first argument that is not an option (the command word).
    const int c = getopt_long_only(argc, argv, "+", kLong, &index);
    if (c == -1) break;
    // getopt takes any unambiguous prefix ("-dat" for -data); an option
    // must be written out in full, so a shortened one is unknown.
    if (index >= 0 && OptionName(argv[at]) != kLong[index].name) {
      std::fprintf(stderr, "%s: unrecognized option '%s'\n", prog, argv[at]);
      PrintUsage(prog);
      exitCode = 2;
      return o;
    }
    switch (c) {
      case kData: o.Data = optarg; break;
      case kPort: {
        const std::string_view v(optarg);
        int port = 0;
        const auto r = std::from_chars(v.data(), v.data() + v.size(), port);
        // The whole text must be a number that fits an int: "80x" yields 80 but leaves r.ptr at
        // the x, so it is refused.
        if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) {
          std::fprintf(stderr, "invalid value \"%s\" for flag -port: parse error\n", optarg);
          PrintUsage(prog);
          exitCode = 2;
          return o;
        }
        o.Port = port;
        break;
      }
      case kMediaRoot: o.MediaRoot = optarg; break;
      case kAdmin: o.Admin = optarg; break;
      case kArchive: o.Archive = optarg; break;
      case kSource: o.Source = optarg; break;
      case kConfirm: o.Confirm = true; break;
      case kHelp:
        PrintUsage(prog);
        exitCode = 0;
        return o;
      default:  // getopt has printed its complaint
        PrintUsage(prog);
        exitCode = 2;
        return o;
    }
  }
  // With no word left, Command keeps its default.
  if (optind < argc) o.Command = argv[optind];
  return o;
}

}  // namespace tivel
