// Annotation numbers: the control messages that travel down a pipeline beside the bytes.
//
// The high byte names a class, the low byte the event. Low byte 0 opens a scope of the
// class and low byte 1 closes it; begins and ends nest like brackets. Integers inside
// annotation data that are not packet fields (part numbers, counts, query results) are in
// machine byte order.
#pragma once

namespace owl {

// Decision point for the innermost open scope; the reader may answer with a command.
inline constexpr int ANN_COMMIT = 0x0002;

// Framing troubles reported by the message parser.
inline constexpr int ANN_EOF_IN_PACKET = 0x0010;   // input ended inside a packet, no scope open
inline constexpr int ANN_SHORT_PACKET = 0x0011;    // packet ended before its fixed fields
inline constexpr int ANN_EOF_IN_SCOPE = 0x0012;    // input ended inside a packet, scope open
inline constexpr int ANN_SIG_TOO_LONG = 0x0020;    // data: the bytes held
inline constexpr int ANN_ESK_TOO_LONG = 0x0021;    // data: the bytes held

// Front end to Write file: close the current file and continue in the named one.
// Data: the file name, not terminated.
inline constexpr int ANN_OUTPUT_NAME = 0x0030;

// Queries and switches of the Write memory module. Data: a writable 4-byte integer
// (capacity, total) or one byte (enable: 0 off, nonzero on).
inline constexpr int ANN_MEM_CAPACITY = 0x0040;
inline constexpr int ANN_MEM_TOTAL = 0x0041;
inline constexpr int ANN_MEM_ENABLE = 0x0042;

// Queries to the armor parser about multi-part messages; the answer is the return value.
inline constexpr int ANN_ARMOR_QUERY_CREATED = 0x0050;     // message records created so far
inline constexpr int ANN_ARMOR_QUERY_HELD = 0x0051;        // records still held (incomplete)
inline constexpr int ANN_ARMOR_QUERY_OPENED = 0x0052;      // first held message opened, or 0
inline constexpr int ANN_ARMOR_QUERY_PARTCOUNT = 0x0053;   // data: message number
inline constexpr int ANN_ARMOR_QUERY_PART = 0x0054;        // data: message number, part number

// Commands from the reader to the parser, sent in answer to ANN_COMMIT.
inline constexpr int COMMIT_SKIP = 0x0102;   // discard the scope's data
inline constexpr int COMMIT_PASS = 0x0103;   // pass the packets through unchanged
inline constexpr int COMMIT_OPEN = 0x0104;   // remove the wrapping, pass the inner bytes on
inline constexpr int COMMIT_NEST = 0x0105;   // as COMMIT_OPEN, and parse the inner bytes

// A packet the parser does not interpret. Begin data: its first bytes (at most 256).
inline constexpr int ANN_PACKET_BEGIN = 0x0200;
inline constexpr int ANN_PACKET_END = 0x0201;

// Literal data packet and its fields.
inline constexpr int ANN_LITERAL_BEGIN = 0x0300;
inline constexpr int ANN_LITERAL_END = 0x0301;
inline constexpr int ANN_LITERAL_MODE = 0x0302;   // 1 byte
inline constexpr int ANN_LITERAL_NAME = 0x0303;   // name bytes
inline constexpr int ANN_LITERAL_TIME = 0x0304;   // 4 bytes, as stored

// Session-key packets and the encrypted data behind them.
inline constexpr int ANN_ENCRYPTED_BEGIN = 0x0400;
inline constexpr int ANN_ENCRYPTED_END = 0x0401;
inline constexpr int ANN_ESK_ORPHAN = 0x0402;
inline constexpr int ANN_ESK_PASSPHRASE = 0x0403;   // packet body, or none
inline constexpr int ANN_ESK_PUBKEY = 0x0404;       // packet body
inline constexpr int ANN_ENCRYPTED_DATA = 0x0405;   // 1 byte: 18 integrity-protected, 9 not

// Compressed data packet. Begin data: 1 byte, the algorithm.
inline constexpr int ANN_COMPRESSED_BEGIN = 0x0500;
inline constexpr int ANN_COMPRESSED_END = 0x0501;

// Signatures and the data they cover.
inline constexpr int ANN_SIGNED_BEGIN = 0x0900;
inline constexpr int ANN_SIGNED_END = 0x0901;
inline constexpr int ANN_SIG_LEADING = 0x0902;    // packet body
inline constexpr int ANN_SIG_TRAILING = 0x0903;   // packet body
inline constexpr int ANN_SIG_DETACHED = 0x0904;
inline constexpr int ANN_HASH_REQUEST = 0x0910;   // algorithm byte, then extra bytes
inline constexpr int ANN_HASH_RESULT = 0x0920;    // digest

// Run of key, user-ID, signature and trust packets.
inline constexpr int ANN_KEYDATA_BEGIN = 0x0F00;
inline constexpr int ANN_KEYDATA_END = 0x0F01;

// Input that is not a packet stream. Begin data: its first bytes (at most 256).
inline constexpr int ANN_NONPACKET_BEGIN = 0x1000;
inline constexpr int ANN_NONPACKET_END = 0x1001;

// Armor parser events.
inline constexpr int ANN_TEXT_BEGIN = 0x1100;
inline constexpr int ANN_TEXT_END = 0x1101;
inline constexpr int ANN_ARMOR_BEGIN = 0x1200;
inline constexpr int ANN_ARMOR_END = 0x1201;
inline constexpr int ANN_ARMOR_PART = 0x1202;         // part number, part count, message id
inline constexpr int ANN_ARMOR_BADLINE = 0x1203;      // data of 0x1203 to 0x1208: the line
inline constexpr int ANN_ARMOR_BADHEADER = 0x1204;
inline constexpr int ANN_ARMOR_LONGLINE = 0x1205;
inline constexpr int ANN_ARMOR_AFTERSHORT = 0x1206;
inline constexpr int ANN_ARMOR_BADCRCLINE = 0x1207;
inline constexpr int ANN_ARMOR_CRCMISMATCH = 0x1208;
inline constexpr int ANN_CLEARSIGNED_BEGIN = 0x1300;
inline constexpr int ANN_CLEARSIGNED_END = 0x1301;
inline constexpr int ANN_BINARY_BEGIN = 0x1400;
inline constexpr int ANN_BINARY_END = 0x1401;

// A file is being read by a File Read source.
inline constexpr int ANN_FILEREAD_BEGIN = 0x1500;
inline constexpr int ANN_FILEREAD_END = 0x1501;

// One part of a multi-part armored output. Begin data: part number, 4 bytes.
inline constexpr int ANN_ARMORPART_BEGIN = 0x1600;
inline constexpr int ANN_ARMORPART_END = 0x1601;

/// True for an annotation that opens a scope (low byte 0).
constexpr bool ann_is_begin(int type) { return (type & 0xFF) == 0x00; }
/// True for an annotation that closes a scope (low byte 1).
constexpr bool ann_is_end(int type) { return (type & 0xFF) == 0x01; }
/// The class of an annotation (its high byte, shifted back into place).
constexpr int ann_class(int type) { return type & 0xFF00; }

/// Scope depth as many modules keep it: +1 on a begin, -1 on an end, counted only when
/// forwarding succeeded. An end without a begin leaves the depth at 0.
class ScopeDepth {
 public:
  void count(int type) {
    if (ann_is_begin(type)) {
      ++depth_;
    } else if (ann_is_end(type) && depth_ > 0) {
      --depth_;
    }
  }
  int depth() const { return depth_; }
  bool open() const { return depth_ > 0; }

 private:
  int depth_ = 0;
};

}  // namespace owl
