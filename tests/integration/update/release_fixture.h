#pragma once
// A local release host for the updater's tests: key pairs made with minisign, release archives
// written entry by entry (so that unsafe ones can be made too), signatures, manifests, and the
// mock service serving them.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mock_service.h"
#include "test_support.h"

namespace qm::update::fixture {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

inline std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

struct KeyPair {
  fs::path secret, public_file;
  std::string pubkey_base64() const { return base64(read_file(public_file)); }
};

inline KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".key"), dir / (name + ".pub")};
  fs::create_directories(dir);
  EXPECT_EQ(run("minisign -G -W -f -p " + quoted(k.public_file) + " -s " + quoted(k.secret)), 0);
  return k;
}

// The trusted comment scripts/release.sh signs a release with.
inline std::string trusted_comment_of(const std::string& version, const std::string& platform) {
  return "quillmarsh-agent " + version + " " + platform;
}

// The text of a .minisig file for `file`; `legacy` makes an "Ed" signature over the file itself.
inline std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted,
                        bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(key.secret) + " -m " +
                quoted(file) + " -x " + quoted(sig) + " -t '" + trusted + "'"),
            0);
  return read_file(sig);
}

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, 'x' pax header
  std::string data;
  std::string link;
  unsigned mode = 0644;
};

// One pax extended header record, "<len> key=value\n"; the value is written byte for byte.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits.
  size_t total = body.size() + std::to_string(body.size()).size();
  if (std::to_string(total).size() + body.size() != total) ++total;
  return std::to_string(total) + body;
}

// A ustar archive, gzip-compressed; names up to 100 bytes (longer ones through a pax header).
inline void write_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    const bool has_data = e.type == '0' || e.type == 'x';
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(has_data ? e.data.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    if (has_data) {
      tar += e.data;
      tar.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');
  fs::create_directories(out.parent_path());
  gzFile gz = gzopen(out.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
  gzclose(gz);
}

// The entries of a good release of `version`: the installed tree with the agent in its folder and,
// as `cmake --install` lays it out, the links into it outside the folder.
inline std::vector<TarEntry> release_entries(const std::string& version) {
  const std::string folder = "share/quillmarsh/versions/" + version + "/";
  return {
      {"bin/quillmarsh-agent", '2', "", "../share/quillmarsh/current/bin/quillmarsh-agent"},
      {"share/quillmarsh/current", '2', "", "versions/" + version},
      {folder, '5'},
      {folder + "bin/", '5'},
      {folder + "bin/quillmarsh-agent", '0', "#!/bin/sh\necho " + version + "\n", "", 0755},
      {folder + "share/icons/app.png", '0', "png"},
  };
}

inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& signature_b64, const std::string& platform) {
  nlohmann::json m = {{"version", version},
                      {"notes", "Fixes"},
                      {"pub_date", "2026-12-16T10:00:00Z"},
                      {"platforms", {{platform, {{"url", url}, {"signature", signature_b64}}}}}};
  return m.dump();
}

using test::ScopedEnv;

}  // namespace qm::update::fixture
