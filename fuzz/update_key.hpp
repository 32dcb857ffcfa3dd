// The update key the updater's fuzz targets verify with, and the package it signed. Only the public
// half exists: the secret key was thrown away once the seed signatures (corpus/minisign,
// corpus/manifest) were made, so any signature the fuzzer gets accepted is one of those.
#pragma once

#include <string_view>

namespace fuzz_update {

inline constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key DC1CB4F30407F7C9\n"
    "RWTJ9wcE87Qc3N3hIdClAgzC6n/x9I+ITZWqFYBRFhEo9bdw8kCOPq3U\n";

// The signed package's contents, its file name and version (named by the signatures' trusted
// comments).
inline constexpr std::string_view kPackage = "quorella fuzz package\n";
inline constexpr std::string_view kPackageName = "quorella-0.2.0-linux-x86_64.tar.gz";
inline constexpr std::string_view kPackageVersion = "0.2.0";

// The two signatures made for it: prehashed ("ED") and legacy ("Ed").
inline constexpr std::string_view kSignatures[] = {
    "untrusted comment: signature from minisign secret key\n"
    "RUTJ9wcE87Qc3Nj8KfWy1AfS2tHhySh8NIGHKN4fwT9exXXgSY5HsLfLu/uASw2uqqxyAkVOB9raRm0BqFA5v94C2RPqXkrJogg=\n"
    "trusted comment: timestamp:1765000000\tfile:quorella-0.2.0-linux-x86_64.tar.gz\tversion:0.2.0\n"
    "PgI7syNfUcu2akiflW6Iy/huUWafou1EvjOBgkf76vLsln0KemAI1e32uCNZR/ojKROXcC22vQz63HMTmDFcCQ==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWTJ9wcE87Qc3CeVJYpoiYW+K+FiMHUnMA/0KO9adOGPWV9r/HBdAzYYncrGskQKAP1nhewstdFPdNW4NGyrELqYWThE/KcdnQU=\n"
    "trusted comment: timestamp:1765000000\tfile:quorella-0.2.0-linux-x86_64.tar.gz\tversion:0.2.0\n"
    "JZjI2h/Rd4Zwy/ipTYg5L6RI2tHe9gzPGQH6X1gX2c5MyeyVE3+NNLBGfSK8/zQVhLunkpMbg6KFHOzHr+zYAA==\n",
};

}  // namespace fuzz_update
