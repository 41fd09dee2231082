#pragma once
// Poster search, credential test and poster download through TMDB, with
// every failure turned into the status and Spanish message the panel shows.
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivel::tmdb {

// Base URLs of TMDB's API (ending in "/3/") and image endpoint (ending in
// "/", followed by a size segment and the image path). The defaults are
// TMDB's public endpoints; TIVEL_TMDB_API_URL and TIVEL_TMDB_IMAGE_URL, read
// on first use, override them (tests point them at a local fake).
struct Endpoints {
  std::string api;
  std::string image;
};
const Endpoints& DefaultEndpoints();
// Scheme and host of the image endpoint, for the content security policy.
std::string ImageOrigin(const Endpoints& endpoints = DefaultEndpoints());

// How a stored credential is presented: a v3 key (32 hexadecimal digits,
// after trimming and dropping a leading "Bearer ") as the api_key query
// parameter, anything else as a bearer token.
struct Credential {
  bool apiKey = false;
  std::string value;
};
Credential ClassifyCredential(std::string_view stored);

// The outcome of a TMDB call for the HTTP layer: either an error (`error`
// not empty, with `status`) or success (status 200) with `body`, the JSON
// bytes to pass through. In test mode a success carries no body and the
// endpoint answers the confirmation object instead.
struct Reply {
  int status = 200;
  std::string error;
  std::string body;
};

inline constexpr std::string_view kTestOkMessage = "Conexión y credencial TMDB verificadas.";

// The URL and headers of a TMDB API request (tmdbRequest): query keys in
// ascending order with language=es-ES. Fails when the credential cannot be
// put into a request (control characters).
struct Request {
  std::string url;
  std::vector<std::string> headers;
};
bool tmdbRequest(const Credential& credential, const Endpoints& endpoints, std::string_view path,
                 std::vector<std::pair<std::string, std::string>> params, Request& out);

// Sends a TMDB API request with the stored credential and maps the answer
// (tmdbFetch). Blocks for at most 15 seconds; `stop` cancels it. Any thread.
Reply tmdbFetch(std::string_view storedKey, std::string_view path,
                std::vector<std::pair<std::string, std::string>> params, bool test, std::stop_token stop,
                const Endpoints& endpoints = DefaultEndpoints());
// Search ("search/multi") for the text `q` as sent in the query string.
Reply Search(std::string_view storedKey, std::string_view q, std::stop_token stop,
             const Endpoints& endpoints = DefaultEndpoints());
// Credential test ("configuration").
Reply TestCredential(std::string_view storedKey, std::stop_token stop, const Endpoints& endpoints = DefaultEndpoints());

// A TMDB image path accepted for download: "/" + one element ending in
// ".jpg", without "?" or "#".
bool ValidPosterPath(std::string_view path);
// A stored poster's file name as it may be requested: one element ending in
// ".jpg".
bool ValidPosterFile(std::string_view file);
// The stored file name of a poster path: SHA-256 of the path in lower-case
// hexadecimal, then ".jpg".
std::string PosterFileName(std::string_view path);

// Downloads the w500 image of `path`, checks that it is a JPEG of at most
// 5 MiB and writes it to <dataDir>/posters/<PosterFileName> (mode 0600,
// replaced atomically). On success `body` holds the public path
// "/posters/<name>". Any thread.
Reply StorePoster(const std::string& dataDir, std::string_view path, std::stop_token stop,
                  const Endpoints& endpoints = DefaultEndpoints());

}  // namespace tivel::tmdb
