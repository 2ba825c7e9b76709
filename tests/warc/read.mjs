// Reads a WARC file with warcio and prints one JSON line per record: its
// type, headers, payload (base64) and whether its WARC-Payload-Digest is
// the SHA-1 of the payload.
//   node read.mjs FILE
import { createHash } from "node:crypto";
import { createReadStream } from "node:fs";
import { WARCParser } from "warcio";

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
function base32(bytes) {
  let out = "", bits = 0, value = 0;
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

// Gopher has no HTTP headers to parse out of a request record.
const parser = new WARCParser(createReadStream(process.argv[2]), { parseHttp: false });
for await (const record of parser) {
  const payload = await record.readFully(false);
  const headers = {};
  for (const name of ["WARC-Record-ID", "WARC-Date", "WARC-Target-URI", "WARC-Filename",
                      "WARC-Concurrent-To", "WARC-Payload-Digest",
                      "WARC-Block-Digest", "Content-Type", "Content-Length"]) {
    const value = record.warcHeader(name);
    if (value !== undefined && value !== null) headers[name] = String(value);
  }
  const digest = "sha1:" + base32(createHash("sha1").update(payload).digest());
  const claimed = headers["WARC-Payload-Digest"];
  console.log(JSON.stringify({
    type: record.warcType,
    version: record.warcHeaders.protocol,
    headers,
    payload: Buffer.from(payload).toString("base64"),
    digestOk: claimed === undefined || claimed === digest,
  }));
}
