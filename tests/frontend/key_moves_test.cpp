// owlk -a, -x/-xa, -r/-ru/-rs and -d run as a program in fresh homes, on key files written
// by another implementation; dialogues are answered from a pipe.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/keyring_inspect_util.h"
#include "frontend/owlk_run_util.h"

namespace owl {
namespace {

namespace fs = std::filesystem;
using testing::OwlkHome;
using testing::OwlkRun;
using testing::read_file;

std::string data(const std::string& name) { return (fs::path(OWL_TEST_DATA_DIR) / name).string(); }

// The temporary stream truncates an existing file and closes at the end of the statement, so the
// bytes are on disk before a following run opens the file. Binary mode keeps packet bytes
// unchanged.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// An empty piece is found in every text, so a table that uses "" for "nothing expected" must
// handle that case before calling this.
bool has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// The packets of an armored block, decoded with OpenSSL (the body lines between the empty
// line after the headers and the checksum line).
std::string dearmor(const std::string& armored) {
  // The first empty line ends the armor headers, and a line starting with '=' holds the checksum.
  // When the empty line is missing, the second search starts at npos and finds nothing either, so
  // both failures give an empty result.
  size_t begin = armored.find("\n\n");
  size_t end = armored.find("\n=", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string b64;
  // Skips the two newlines that were matched and joins the body lines, because the decoder is
  // given one unbroken run of base64.
  for (size_t i = begin + 2; i < end; ++i) {
    if (armored[i] != '\n') b64.push_back(armored[i]);
  }
  // Decoding yields three bytes for four characters, so a buffer as long as the base64 text is
  // large enough; it is cut to the real size below.
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding as zero bytes. "QUI=" gives n = 3 with one '=' at the end,
  // so two bytes remain. Without the cut, the last packet would be followed by stray zeros.
  size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The key listing of a home's keyrings (standard output of -l).
std::string listing(const OwlkHome& home) { return home.run({"-l"}).out; }

// A compressed-data packet (deflate, the length running to the end) holding inner.
std::string compressed(const std::string& inner) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(inner.size())) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inner.data()));
  z.avail_in = static_cast<uInt>(inner.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return std::string("\xA3\x01", 2) + out;
}

// The statuses of -a: every file is tried, the first failure is the status (a later good
// file does not hide it), "Keys added successfully." comes once at the end and only when
// something was added.
TEST(AddCommand, MessagesAndStatuses) {
  const std::string dave = data("keydb/dave-rsa1024.pkr");
  const std::string erin = read_file(data("keydb/erin-rsa2048.pkr"));
  std::string damaged = read_file(data("frontend/modern/rob-comment.asc"));
  damaged[damaged.find("\n=") + 2] ^= 1;  // its checksum
  std::string deep = erin;
  for (int i = 0; i < 8; ++i) deep = compressed(deep);
  const std::string bzip2 = std::string("\xA1\x00\x05\x03", 4) + "BZh9";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // written into the home
    std::vector<std::string> args;                            // file names, as given
    int status;
    std::vector<std::string> err;  // in this order
    bool added;
  } cases[] = {
      {"no file given", {}, {}, 14, {"No key file was given"}, false},
      {"a good file", {}, {dave}, 0, {"Adding keys:", "Keys added successfully."}, true},
      {"a good file, then a missing one",
       {},
       {dave, "missing"},
       251,
       {"Adding keys:", "/missing\" cannot be read: Cannot open file", "Keys added successfully."},
       true},
      {"a missing file, then a good one", {}, {"missing", dave}, 251, {"cannot be read", "Keys added successfully."}, true},
      {"a directory", {}, {"."}, 212, {"/.\" cannot be read: Is a directory."}, false},
      {"no keys in it", {{"notes.txt", "no keys in here\n"}}, {"notes.txt"}, 200,
       {"No keys could be read from the file \"/", "notes.txt\""}, false},
      {"nothing read, then a good file", {{"notes.txt", "no keys\n"}}, {"notes.txt", dave}, 200,
       {"No keys could be read", "Keys added successfully."}, true},
      {"a damaged block between two good ones",
       {{"three.asc", read_file(data("frontend/modern/rene-second.asc")) + "\n" + damaged + "\n" +
                          read_file(data("frontend/modern/rob-comment.asc"))}},
       {"three.asc"},
       35,
       {"Armored block 2 of \"/", "three.asc\" is damaged (its checksum does not match)", "Keys added successfully."},
       true},
      {"compression nested 8 deep after a key", {{"deep.pkr", read_file(dave) + deep}}, {"deep.pkr"}, 133,
       {"nested 8 or more deep", "Keys added successfully."}, true},
      {"an algorithm we lack before a key", {{"bzip2.pkr", bzip2 + read_file(dave)}}, {"bzip2.pkr"}, 21,
       {"algorithm 3 (BZip2)", "Keys added successfully."}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwlkHome home;
    for (const auto& [name, bytes] : c.files) write_file(home.dir() / name, bytes);
    std::vector<std::string> args = {"-a"};
    for (const std::string& a : c.args) args.push_back(a.starts_with("/") ? a : (home.dir() / a).string());
    OwlkRun r = home.run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    size_t at = 0;
    for (const std::string& piece : c.err) {
      at = r.err.find(piece, at);
      EXPECT_NE(at, std::string::npos) << piece << "\n" << r.err;
    }
    const size_t added = r.err.find("Keys added successfully.");
    EXPECT_EQ(added != std::string::npos, c.added) << r.err;
    if (added != std::string::npos) {
      EXPECT_EQ(r.err.find("Keys added successfully.", added + 1), std::string::npos) << r.err;
    }
  }
  // Files that bring nothing new: no failure, and nothing said to be added.
  OwlkHome home;
  home.put("keydb/dave-rsa1024.pkr", "pubring.pkr");
  OwlkRun r = home.run({"-a", dave});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "No keys to add.")) << r.err;
  EXPECT_FALSE(has(r.err, "Keys added successfully.")) << r.err;
}

// A key file of any size is read (in chunks, never whole): keys before and after a user
// ID packet of 65 MiB are added. (An armored file of 100,000 keys, over 100 MB, is read by
// the benchmark import_file_armored_100000: armor that large is slow to decode under the
// sanitizers.) What compressed data inflates to stays bounded: past 64 MiB the reading
// stops there, with status 133, and the keys before it count.
TEST(AddCommand, KeyFilesOfAnySizeAndTheInflationBound) {
  const std::string dave = read_file(data("keydb/dave-rsa1024.pkr"));
  const std::string erin = read_file(data("keydb/erin-rsa2048.pkr"));
  const size_t big = size_t{65} << 20;
  std::string packets = dave + '\xB6';  // a user ID packet with a four-byte length
  for (int shift : {24, 16, 8, 0}) packets.push_back(static_cast<char>(big >> shift));
  packets.append(big, 'x');
  packets += erin;
  const struct {
    const char* name;
    std::string bytes;
    int status;
    const char* found;
  } cases[] = {
      {"big.pkr", packets, 0, "2 matching keys found"},
      {"bomb.pkr", dave + compressed(std::string(big, '\0')), 133, "1 matching key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwlkHome home;
    write_file(home.dir() / c.name, c.bytes);
    OwlkRun r = home.run({"-a", (home.dir() / c.name).string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.out, c.found)) << r.out;
    if (c.status == 133) {
      EXPECT_TRUE(has(r.err, "inflates to more than 64 MiB")) << r.err;
    }
    const std::string ring = listing(home);
    EXPECT_TRUE(has(ring, "08E92B33")) << ring;
    EXPECT_EQ(has(ring, "9FBA9858"), c.status == 0) << ring;
  }
}

// Keys added to an empty keyring list as they do when the file is the keyring itself; a
// secret key file leaves the public key, its user ID and signatures on the public ring.
TEST(AddCommand, FixturesAddCleanlyAndListAsTheRingItself) {
  const struct {
    const char* file;
    const char* found;
  } cases[] = {
      {"frontend/all-public.pkr", "9 matching keys found"},
      {"frontend/ecdsa-p384-real.pkr", "1 matching key found"},
      {"frontend/rsa8192-eddsa-subkeys-real.pkr", "1 matching key found"},
  };
  // One home gets the file as its keyring and the other gets it through -a. Equal -ll output then
  // shows that adding lost, reordered or invented nothing that the long listing shows.
  for (const auto& c : cases) {
    OwlkHome reference;
    reference.put(c.file, "pubring.pkr");
    OwlkHome home;
    OwlkRun r = home.run({"-a", data(c.file)});
    EXPECT_EQ(r.status, 0) << c.file << r.err;
    EXPECT_TRUE(has(r.out, c.found)) << r.out;
    EXPECT_EQ(home.run({"-ll"}).out, reference.run({"-ll"}).out) << c.file;
  }
  OwlkRun r;

  OwlkHome secret;
  r = secret.run({"-a", data("frontend/dave-secret-clear.skr")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(listing(secret), "sec  1024 08E92B33")) << listing(secret);
  // Copying just the public ring to another home makes sure that the key, user ID and signature
  // lines come from that file and not from the secret ring.
  OwlkHome public_only;
  write_file(public_only.dir() / "pubring.pkr", read_file(secret.dir() / "pubring.pkr"));
  const std::string pub = public_only.run({"-ll"}).out;
  EXPECT_TRUE(has(pub, "pub  1024 08E92B33")) << pub;
  EXPECT_TRUE(has(pub, "uid  Dave Example")) << pub;
  EXPECT_TRUE(has(pub, "sig       08E92B33")) << pub;
}

// A key already present gains what the file brings, and the command says what that was;
// adding the same file again brings nothing and duplicates nothing.
TEST(AddCommand, MergeReportsWhatWasAdded) {
  OwlkHome home;
  home.put("keydb/frank-two-uids.pkr", "pubring.pkr");
  const std::string before = home.run({"-ll"}).out;
  // Remove the second user ID (the choice is 2), then add the key file back.
  OwlkRun r = home.run({"-ru", "frank"}, "2\n");
  // Stops here if the removal failed or changed nothing, since the merge below would then have
  // nothing to bring back and its counts would mean nothing.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(home.run({"-ll"}).out, before);
  r = home.run({"-a", data("keydb/frank-two-uids.pkr")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The removed user ID took its signature with it, so the merge counts one of each. The listing
  // must then equal the one taken before the removal.
  EXPECT_TRUE(has(r.err, "Key ID 7514C340 is already on your keyring; added: 1 user ID(s), 0 subkey(s), "
                         "1 signature(s), 0 revocation(s), 0 secret key(s).")) << r.err;
  EXPECT_EQ(home.run({"-ll"}).out, before);
  r = home.run({"-a", data("keydb/frank-two-uids.pkr")});
  EXPECT_TRUE(has(r.err, "Key ID 7514C340 is already on your keyring; the file brings nothing new")) << r.err;
  EXPECT_EQ(home.run({"-ll"}).out, before);
}

// A revocation the keyring lacks is added, and said to be.
TEST(AddCommand, MergeAddsARevocation) {
  const std::string grace = read_file(data("keydb/grace-revoked.pkr"));
  std::vector<std::string> packets = testing::split_packets(grace);
  ASSERT_GE(packets.size(), 3u);
  ASSERT_EQ(static_cast<uint8_t>(packets[1][0]) >> 2 & 15, 2) << "the revocation follows the key";
  OwlkHome home;
  std::string unrevoked;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (i != 1) unrevoked += packets[i];
  }
  write_file(home.dir() / "pubring.pkr", unrevoked);
  const std::string before = home.run({"-ll"}).out;
  OwlkRun r = home.run({"-a", data("keydb/grace-revoked.pkr")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Key ID EA9E15E3 is already on your keyring; added: 0 user ID(s), 0 subkey(s), "
                         "0 signature(s), 1 revocation(s), 0 secret key(s).")) << r.err;
  OwlkHome reference;
  reference.put("keydb/grace-revoked.pkr", "pubring.pkr");
  EXPECT_NE(home.run({"-ll"}).out, before);
  EXPECT_EQ(home.run({"-ll"}).out, reference.run({"-ll"}).out);
}

TEST(ExtractCommand, ArmoredBlockAddsBackToTheSameKeys) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  home.put("frontend/alice-secret-clear.skr", "secring.skr");
  OwlkRun x = home.run({"-x", "alice", "carol", "0x08E92B33"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(home.run({"-xa", "alice", "carol", "0x08E92B33"}).out, x.out);
  EXPECT_EQ(x.out.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n", 0), 0u) << x.out;
  const std::string packets = dearmor(x.out);
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(static_cast<uint8_t>(packets[0]) & 0xFC, 0x98) << "a public-key packet first";

  OwlkHome fresh;
  write_file(fresh.dir() / "keys.pgp", packets);
  OwlkRun r = fresh.run({"-a", (fresh.dir() / "keys.pgp").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string listed = fresh.run({"-ll"}).out;
  for (const char* id : {"pub  1024 65A36D5D", "pub  1024 0B532592", "pub  1024 08E92B33"}) {
    EXPECT_TRUE(has(listed, id)) << id << "\n" << listed;
  }
  EXPECT_TRUE(has(listed, "3 matching keys found")) << listed;
  EXPECT_FALSE(has(listed, "sec ")) << "no secret leaves with -x";
  EXPECT_TRUE(fs::file_size(fresh.dir() / "secring.skr") == 0 || !fs::exists(fresh.dir() / "secring.skr"));

  // The armored text itself, inside a mail, in one part and in several.
  const OwlkRun parts = home.run({"-x", "alice", "carol", "0x08E92B33", "+armorlines=8"});
  ASSERT_TRUE(has(parts.out, "PART 01/")) << parts.out;
  for (const std::string& block : {x.out, parts.out}) {
    OwlkHome mailed;
    write_file(mailed.dir() / "mail.txt", "From: carol\nSubject: keys\n\nHere they are.\n\n" + block + "\n-- \nCarol\n");
    r = mailed.run({"-a", (mailed.dir() / "mail.txt").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Keys added successfully.")) << r.err;
    EXPECT_EQ(mailed.run({"-ll"}).out, listed);
  }

  OwlkRun none = home.run({"-x"});
  EXPECT_EQ(none.status, 1);  // nothing matched
  EXPECT_TRUE(has(none.err, "No keys were selected for extraction.")) << none.err;
  EXPECT_TRUE(none.out.empty());
}

TEST(ExtractCommand, OutputFileAndTheOverwriteQuestion) {
  OwlkHome home;
  home.put("frontend/all-public.pkr", "pubring.pkr");
  const std::string block = home.run({"-x", "dave"}).out;
  const fs::path out = home.dir() / "dave.asc";
  const std::string target = out.string();
  const struct {
    std::vector<std::string> extra;
    std::string answer;
    int status;
    bool overwritten;
  } cases[] = {
      {{"+batchmode"}, "", 3, false},  // refused
      {{}, "\n", 2, false},            // cancelled
      {{}, "y\n", 0, true},
      {{"+force"}, "", 0, true},
  };
  for (const auto& c : cases) {
    write_file(out, "keep me\n");
    std::vector<std::string> args = {"-x", "dave", "-o", target};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    OwlkRun r = home.run(args, c.answer);
    EXPECT_EQ(r.status, c.status) << c.answer << r.err;
    EXPECT_EQ(read_file(out), c.overwritten ? block : std::string("keep me\n")) << c.answer;
  }
  fs::remove(out);
  EXPECT_EQ(home.run({"-x", "dave", "-o", target, "+batchmode"}).status, 0);
  EXPECT_EQ(read_file(out), block);
  for (const auto& e : fs::directory_iterator(home.dir())) {
    EXPECT_EQ(e.path().string().find("dave.asc."), std::string::npos) << "temporary left: " << e.path();
  }
}

// Each removal changes exactly what was chosen; the backup holds the keyring as it was.
TEST(RemoveCommand, RemovesWhatWasChosenAndKeepsTheBackup) {
  const struct {
    std::vector<std::string> args;
    std::string answer;
    std::string gone;      // a listing line that must disappear ("" when nothing changes)
    std::string message;
    int status = 0;
  } cases[] = {
      {{"-rs", "bob"}, "2\n", "SIG       65A36D5D 2018-02-01 Alice", "Removed."},
      {{"-rsu", "bob"}, "2\n", "SIG       65A36D5D 2018-02-01 Alice", "Removed."},
      {{"-r", "carol"}, "y\n", "pub  1024 0B532592", "Removed."},
      {{"-rk", "carol"}, "y\n", "pub  1024 0B532592", "Removed."},
      {{"-r", "carol", "+force"}, "", "pub  1024 0B532592", "Removed."},
      // A public key is removed only when the user says so.
      {{"-r", "carol"}, "", "", "Remove this key from your keyring? [y/N] Canceled", 2},
      {{"-r", "carol", "+batchmode"}, "y\n", "", "Canceled", 2},
      {{"-ru", "bob"}, "", "", "has only one user ID", 3},
      {{"-r", "alice"}, "\n", "", "Canceled", 2},
      {{"-r", "alice"}, "y\n", "sec  1024 65A36D5D", "Removed."},
      {{"-r", "nobody"}, "", "", "No matching keys were found to be removed.", 1},
  };
  for (const auto& c : cases) {
    OwlkHome home;
    home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
    home.put("frontend/alice-secret-clear.skr", "secring.skr");
    const std::string before = home.run({"-ll"}).out;
    const std::string pub_before = read_file(home.dir() / "pubring.pkr");
    OwlkRun r = home.run(c.args, c.answer);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << c.args[0] << "\n" << r.err;
    const std::string backup = read_file(home.dir() / "pubring.bak");
    const std::string after = home.run({"-ll"}).out;
    if (c.gone.empty()) {
      EXPECT_EQ(after, before) << c.args[0];
      EXPECT_EQ(read_file(home.dir() / "pubring.pkr"), pub_before);
      continue;
    }
    ASSERT_TRUE(has(before, c.gone)) << c.args[0] << "\n" << before;
    EXPECT_FALSE(has(after, c.gone)) << c.args[0] << "\n" << after;
    // Only that went: every other line of the listing is still there.
    std::string rest = before;
    for (size_t at; (at = rest.find(c.gone)) != std::string::npos;) {
      const size_t line = rest.rfind('\n', at) + 1;
      rest.erase(line, rest.find('\n', at) + 1 - line);
    }
    if (c.args[0] == "-rs" || c.args[0] == "-rsu") {
      EXPECT_EQ(after, rest);
    }
    EXPECT_EQ(backup, pub_before) << c.args[0];
  }
}

TEST(DisableCommand, DisablesAndEnablesAgain) {
  OwlkHome home;
  home.put("keydb/alice-bob-carol.pkr", "pubring.pkr");
  const std::string fixture = read_file(home.dir() / "pubring.pkr");
  OwlkRun r = home.run({"-d", "bob"}, "\n");
  EXPECT_EQ(r.status, 2);  // cancelled
  EXPECT_TRUE(has(r.err, "Disable this key?")) << r.err;
  EXPECT_FALSE(has(r.err, "The key is disabled.")) << r.err;
  EXPECT_EQ(read_file(home.dir() / "pubring.pkr"), fixture) << "declined: nothing is written, trust neither";
  // The check writes the trust computed for the keyring; from there on only the flag moves.
  ASSERT_EQ(home.run({"-c"}).status, 0);
  const std::string opened = read_file(home.dir() / "pubring.pkr");

  r = home.run({"-d", "bob"}, "y\n");
  EXPECT_TRUE(has(r.err, "The key is disabled.")) << r.err;
  EXPECT_NE(read_file(home.dir() / "pubring.pkr"), opened);
  EXPECT_EQ(read_file(home.dir() / "pubring.bak"), opened);

  r = home.run({"-d", "bob"}, "y\n");
  EXPECT_TRUE(has(r.err, "This key is disabled. Enable it again?")) << r.err;
  EXPECT_TRUE(has(r.err, "The key is enabled.")) << r.err;
  EXPECT_EQ(read_file(home.dir() / "pubring.pkr"), opened);
}

}  // namespace
}  // namespace owl
