// make_demo_mp4 OUT WIDTH HEIGHT NAME
//
// Writes a small, structurally valid ISO base media file (MP4): "ftyp", then a "moov" with a
// movie header and one video track whose sample tables are empty, then a "udta" name. It carries
// no coded frames: the web directory only needs demonstration files of the format, and the build
// has no video encoder.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void u8(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
}
void u16(Bytes& b, unsigned v) {
  u8(b, v >> 8);
  u8(b, v & 0xff);
}
void u32(Bytes& b, std::uint32_t v) {
  u16(b, v >> 16);
  u16(b, v & 0xffff);
}
void tag(Bytes& b, const char* t) {
  b.insert(b.end(), t, t + 4);
}
void zeros(Bytes& b, std::size_t n) {
  b.insert(b.end(), n, 0);
}

Bytes box(const char* type, std::initializer_list<Bytes> children) {
  Bytes body;
  for (const auto& c : children)
    body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  u32(b, static_cast<std::uint32_t>(body.size() + 8));
  tag(b, type);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// version 0, flags
Bytes full(std::uint32_t flags) {
  Bytes b;
  u32(b, flags & 0xffffff);
  return b;
}

Bytes matrix() {
  Bytes b;
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
    u32(b, v);
  return b;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: make_demo_mp4 OUT WIDTH HEIGHT NAME\n";
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::string name = argv[4];
  const std::uint32_t timescale = 1000;

  Bytes ftyp_body;
  tag(ftyp_body, "isom");
  u32(ftyp_body, 0x200);
  for (const char* brand : {"isom", "iso2", "avc1", "mp41"})
    tag(ftyp_body, brand);

  Bytes mvhd = full(0);
  u32(mvhd, 0);          // creation time
  u32(mvhd, 0);          // modification time
  u32(mvhd, timescale);  // units per second
  u32(mvhd, 0);          // duration
  u32(mvhd, 0x00010000); // rate 1.0
  u16(mvhd, 0x0100);     // volume 1.0
  zeros(mvhd, 10);
  const Bytes m = matrix();
  mvhd.insert(mvhd.end(), m.begin(), m.end());
  zeros(mvhd, 24);
  u32(mvhd, 2); // next track id

  Bytes tkhd = full(3); // enabled, in movie
  u32(tkhd, 0);
  u32(tkhd, 0);
  u32(tkhd, 1); // track id
  u32(tkhd, 0);
  u32(tkhd, 0); // duration
  zeros(tkhd, 8);
  u16(tkhd, 0); // layer
  u16(tkhd, 0); // alternate group
  u16(tkhd, 0); // volume (video)
  u16(tkhd, 0);
  tkhd.insert(tkhd.end(), m.begin(), m.end());
  u32(tkhd, width << 16);
  u32(tkhd, height << 16);

  Bytes mdhd = full(0);
  u32(mdhd, 0);
  u32(mdhd, 0);
  u32(mdhd, timescale);
  u32(mdhd, 0);
  u16(mdhd, 0x55c4); // language "und"
  u16(mdhd, 0);

  Bytes hdlr = full(0);
  u32(hdlr, 0);
  tag(hdlr, "vide");
  zeros(hdlr, 12);
  for (const char c : std::string("VideoHandler"))
    u8(hdlr, static_cast<unsigned char>(c));
  u8(hdlr, 0);

  Bytes vmhd = full(1);
  zeros(vmhd, 8);

  Bytes dref = full(0);
  u32(dref, 1);
  const Bytes url = box("url ", {full(1)}); // media in this file

  Bytes empty_table = full(0);
  u32(empty_table, 0); // entry count
  Bytes stsz = full(0);
  u32(stsz, 0); // sample size
  u32(stsz, 0); // sample count

  Bytes name_box;
  for (const char c : name)
    u8(name_box, static_cast<unsigned char>(c));

  const Bytes file_bytes[] = {
      box("ftyp", {ftyp_body}),
      box("moov",
          {box("mvhd", {mvhd}),
           box("trak",
               {box("tkhd", {tkhd}),
                box("mdia",
                    {box("mdhd", {mdhd}), box("hdlr", {hdlr}),
                     box("minf",
                         {box("vmhd", {vmhd}), box("dinf", {box("dref", {dref, url})}),
                          box("stbl", {box("stsd", {empty_table}), box("stts", {empty_table}),
                                       box("stsc", {empty_table}), box("stsz", {stsz}),
                                       box("stco", {empty_table})})})})}),
           box("udta", {box("name", {name_box})})}),
  };

  std::ofstream out(argv[1], std::ios::binary);
  for (const auto& b : file_bytes) {
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  if (!out) {
    std::cerr << "make_demo_mp4: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
