#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cuts the seed inputs of every harness from the test fixtures (made first
# where they are missing) and the shipped resources; nothing is committed.
#   seeds.sh FIXTURE_DIR SEED_DIR
# A disk seed starts with one byte for its sector size (0: 512, 1: 4096),
# as the disk harnesses read it. The harnesses of whole volumes and scans
# take inputs of 1 MiB (their "Max length"), so their seeds are the first
# MiB of a disk: the size byte and 1 MiB - 1 bytes, which the harness pads
# to whole sectors.
set -euo pipefail
fixtures="$1"
seeds="$2"
root="$(cd "$(dirname "$0")/.." && pwd)"
volume=$((1024 * 1024 - 1))

for name in partition_tables fat_images fat_chains engine_images ntfs_images iso_images carve_images exfat_images carve_containers hfs_images vmdk_images carve_media ntfs_lost picture_files thumbnail_images; do
  if [[ ! -d "$fixtures/$name" ]]; then
    bash "$root/tests/fixtures/$name.sh" "$fixtures/$name" >/dev/null
  fi
done

rm -rf "$seeds"
for harness in "$root"/fuzz/*.cpp; do mkdir -p "$seeds/$(basename "$harness" .cpp)"; done

# disk_seed SECTORSIZE IMAGE BYTES OUT: the sector-size byte, then the first
# BYTES of the image.
disk_seed() {
  local prefix='\x00'
  [[ "$1" == 4096 ]] && prefix='\x01'
  { printf "$prefix"; head -c "$3" "$2"; } >"$4"
}

# The first bytes of a FAT image up to its first folder clusters: the boot
# sector, the FATs, a fixed root and the first clusters of the data area, at
# most 256 KiB.
fat_cut() {
  python3 - "$1" <<'PY'
import struct, sys
boot = open(sys.argv[1], 'rb').read(512)
bps, spc, reserved, fats, root_entries, total16, _, fat16 = struct.unpack_from('<HBHBHHBH', boot, 11)
fat_sectors = fat16 or struct.unpack_from('<I', boot, 36)[0]
root_sectors = (root_entries * 32 + bps - 1) // bps
data = (reserved + fats * fat_sectors + root_sectors) * bps
print(min(256 * 1024, data + 16 * spc * bps))
PY
}

for image in "$fixtures"/partition_tables/*.img; do
  disk_seed 512 "$image" $((64 * 1024)) "$seeds/partitions/$(basename "$image")"
done

for image in "$fixtures"/fat_images/*.img; do
  name="$(basename "$image" .img)"
  size=512
  [[ "$name" == *_4096_* ]] && size=4096
  disk_seed "$size" "$image" "$(fat_cut "$image")" "$seeds/fatdir/$name"
  for harness in fatvolume fatchain fatsave mounter blockoffset; do
    disk_seed "$size" "$image" "$volume" "$seeds/$harness/$name"
  done
done
# A whole sound volume of 1 MiB: a long chain over a third of its clusters,
# files beside it and a deleted one.
for harness in fatvolume fatchain fatsave mounter blockoffset; do
  disk_seed 512 "$fixtures/fat_chains/sound_1.img" "$volume" "$seeds/$harness/chains_sound_1"
done

for image in "$fixtures"/engine_images/*.img "$fixtures"/engine_images/*.iso; do
  name="$(basename "$image")"
  for harness in mounter blockoffset; do
    disk_seed 512 "$image" "$volume" "$seeds/$harness/$name"
  done
done
disk_seed 512 "$fixtures/partition_tables/mbr.img" "$volume" "$seeds/blockoffset/mbr.img"

# NTFS: the boot sector and the first records of $MFT, which mkntfs puts
# 16 KiB in on these small volumes.
for image in "$fixtures"/ntfs_images/*.img; do
  [[ -f "$image" ]] || continue
  name="$(basename "$image" .img)"
  size=512
  [[ "$name" == s4096* ]] && size=4096
  disk_seed "$size" "$image" $((256 * 1024)) "$seeds/ntfsrecords/$name"
  disk_seed "$size" "$image" "$volume" "$seeds/mounter/ntfs_$name"
done

# NTFS volumes whole (the small image) and index blocks cut from them.
if [[ -f "$fixtures/ntfs_images/small.img" ]]; then
  disk_seed 512 "$fixtures/ntfs_images/small.img" $((2 * 1024 * 1024)) "$seeds/ntfsvolume/small"
fi
python3 - "$seeds/ntfsindex" "$fixtures"/ntfs_images/small.img "$fixtures"/ntfs_images/tree.img <<'PY'
import sys
out, images = sys.argv[1], sys.argv[2:]
for path in images:
    try:
        data = open(path, 'rb').read()
    except OSError:
        continue
    found = 0
    for ofs in range(0, len(data) - 4096, 512):
        if data[ofs:ofs + 4] == b'INDX':
            open('%s/%s_%d' % (out, path.rsplit('/', 1)[-1], ofs), 'wb').write(data[ofs:ofs + 4096])
            found += 1
            if found == 3:
                break
PY

# ISO 9660: each image's root directory as the block a directory parse reads.
for image in "$fixtures"/iso_images/*.iso; do
  [[ -f "$image" ]] || continue
  name="$(basename "$image" .iso)"
  python3 - "$image" "$seeds/isodir/$name" <<'PY'
import struct, sys
image = open(sys.argv[1], 'rb')
image.seek(16 * 2048)
pvd = image.read(2048)
extent, length = struct.unpack_from('<I', pvd, 158)[0], struct.unpack_from('<I', pvd, 166)[0]
image.seek(extent * 2048)
open(sys.argv[2], 'wb').write(b'\x00' + image.read(min(length, 64 * 1024)))
PY
done

{
  echo "bad block list"
  echo "fromBlock;toBlock;"
  echo "10;20;"
  echo "15;40;"
  echo "1000;1000;"
} >"$seeds/badblocks/list.txt"
printf 'header\r\nfromBlock;toBlock;\r\n-5;3;\r\n7;x;\r\n9223372036854775806;9223372036854775807;\r\n' \
  >"$seeds/badblocks/odd.txt"

cp "$root/resources/defaults.ini" "$seeds/inifile/defaults.ini"
# The scrambled default configuration of the build, where there is one.
scrambled="$(find "$fixtures/.." -maxdepth 3 -name vestrel.ini -print -quit 2>/dev/null || true)"
[[ -n "$scrambled" ]] && cp "$scrambled" "$seeds/inifile/scrambled.ini"
for lif in "$root"/resources/lang/*.lif; do
  cp "$lif" "$seeds/lang/"
  cp "$lif" "$seeds/textreader/"
done
cp "$root/resources/defaults.ini" "$seeds/textreader/defaults.ini"
printf '  -12  3.5E7 1,000\r\nline two\rline three\n\n' >"$seeds/textreader/numbers.txt"

# The signature scan: the start of the carving image, pictures and sounds
# between fillers.
if [[ -f "$fixtures/carve_images/carve.img" ]]; then
  disk_seed 512 "$fixtures/carve_images/carve.img" "$volume" "$seeds/rawscan/carve.img"
fi
for source in "$fixtures"/carve_images/src/*; do
  [[ -f "$source" ]] || continue
  disk_seed 512 "$source" $((64 * 1024)) "$seeds/rawscan/$(basename "$source")"
done
# The video, archive and document files and their hand-patched cases.
for source in "$fixtures"/carve_containers/src/*.*; do
  [[ -f "$source" && "$source" != */kinds.txt ]] || continue
  disk_seed 512 "$source" $((64 * 1024)) "$seeds/rawscan/$(basename "$source")"
done
for source in "$fixtures"/carve_media/src/*; do
  [[ -f "$source" && "$source" != *.txt ]] || continue
  disk_seed 512 "$source" $((64 * 1024)) "$seeds/rawscan/media_$(basename "$source")"
done
# External signature files: one record of each shape, and one behind garbage.
python3 - "$seeds/sigfile" <<'PY'
import struct, sys
def record(ext, mime, sig1, sig2, ofs1, ofs2):
    texts = b"".join(struct.pack("<i", len(t)) + t for t in (ext, mime, sig1, sig2))
    return b"\xcc" + texts + struct.pack("<HHH", ofs1, ofs2, 1)
one = record(b"vst", b"application/x-vestrel", b"VSTREL", b"", 0, 0xFFFF)
two = record(b"two", b"application/x-two", b"AB", b"CD", 8, 100)
open(sys.argv[1] + "/records.dat", "wb").write(one + two)
open(sys.argv[1] + "/garbage.dat", "wb").write(b"xyz" + two + b"\xcc\xff\xff\xff\x7f")
PY
printf 'image/*|(audio/*)&!text/plain' >"$seeds/mimefilter/expression"
printf '(image/jpeg)|(video/*' >"$seeds/mimefilter/unclosed"

# exFAT: the first MiB of the compact image (boot region, FAT, bitmap,
# up-case table, root, folder and the start of the heap), the 4 KiB image's
# boot regions, and the compact image's first MiB with the boot regions gone
# as a lost-file scan meets it.
if [[ -f "$fixtures/exfat_images/small.img" ]]; then
  for harness in exfatvolume exfatscan; do
    disk_seed 512 "$fixtures/exfat_images/small.img" "$volume" "$seeds/$harness/small"
  done
  disk_seed 512 "$fixtures/exfat_images/c4k.img" $((24 * 512)) "$seeds/exfatvolume/c4k_boot"
  python3 - "$fixtures/exfat_images/small.img" "$seeds/exfatscan/small_heap" "$volume" <<'PY'
import sys
image = open(sys.argv[1], 'rb').read(int(sys.argv[3]))
open(sys.argv[2], 'wb').write(b'\x00' + bytes(24 * 512) + image[24 * 512:])
PY
fi

# HFS Plus: the first MiB of the writer's volumes holds the header, the
# bitmap, both B-trees and the first files; the catalog's first leaf nodes
# seed the node test.
for image in "$fixtures"/hfs_images/plus*.img "$fixtures"/hfs_images/wrap512.img; do
  [[ -f "$image" ]] || continue
  name="$(basename "$image" .img)"
  disk_seed 512 "$image" "$volume" "$seeds/hfsvolume/$name"
  python3 - "$image" "$seeds/hfsnode/$name" <<'PY'
import struct, sys
image = open(sys.argv[1], 'rb')
image.seek(1024)
header = image.read(512)
if header[:2] != b'H+':
    sys.exit(0)
block_size = struct.unpack_from('>I', header, 40)[0]
catalog = struct.unpack_from('>I', header, 272 + 16)[0] * block_size
for node in (1, 2):
    image.seek(catalog + node * 4096)
    open('%s_%d' % (sys.argv[2], node), 'wb').write(image.read(4096))
PY
done

# VMDK: the start of each sparse file (header, embedded descriptor, tables
# and the first grains) and the text descriptors.
for file in sparse.vmdk child.vmdk split/split-s001.vmdk; do
  [[ -f "$fixtures/vmdk_images/$file" ]] || continue
  head -c $((256 * 1024)) "$fixtures/vmdk_images/$file" >"$seeds/vmdk/$(basename "$file")"
done
for file in flat.vmdk offset.vmdk split/split.vmdk splitflat/twogb.vmdk; do
  [[ -f "$fixtures/vmdk_images/$file" ]] && cp "$fixtures/vmdk_images/$file" "$seeds/vmdk/desc_$(basename "$file")"
done

# SMART: identify, attribute and threshold sectors laid out as ATA defines
# them, then one byte of faults; and the shipped attribute list as text.
python3 - "$seeds/smartsectors/drive.bin" <<'PY'
import struct, sys
identify = bytearray(512)
struct.pack_into('<H', identify, 2, 16383)
struct.pack_into('<H', identify, 6, 16)
struct.pack_into('<H', identify, 12, 63)
def text(offset, length, value):
    value = value.ljust(length)
    for i in range(0, length, 2):
        identify[offset + i] = ord(value[i + 1])
        identify[offset + i + 1] = ord(value[i])
text(20, 20, 'SERIAL0001')
text(46, 8, 'FW01')
text(54, 40, 'SEED DRIVE')
attributes = bytearray(512)
thresholds = bytearray(512)
struct.pack_into('<H', attributes, 0, 16)
for position, (ident, value, raw, limit) in enumerate([(5, 100, 0, 36), (9, 90, 0x123456789ABC, 0), (194, 35, 35, 0)]):
    at = 2 + 12 * position
    attributes[at] = ident
    struct.pack_into('<H', attributes, at + 1, 0x33)
    attributes[at + 3] = value
    attributes[at + 4] = value
    attributes[at + 5:at + 11] = raw.to_bytes(6, 'little')
    thresholds[at] = ident
    thresholds[at + 1] = limit
open(sys.argv[1], 'wb').write(bytes(identify + attributes + thresholds) + b'\x00')
PY
cp "$root/resources/smart/smart.db" "$seeds/smartsectors/smart.db"

# NTFS lost scans: the start of the first volume (its boot sector and the
# first records of $MFT), once intact, once with the boot sector gone and
# once with the head of $MFT gone too (its records all go to the pools).
if [[ -f "$fixtures/ntfs_lost/disk.img" ]]; then
  for image in disk noboot_notable nomfthead; do
    { printf '\x00'; dd if="$fixtures/ntfs_lost/$image.img" bs=64K skip=16 count="$volume" iflag=count_bytes status=none; } \
      >"$seeds/ntfslostscan/$image"
  done
fi

# The picture readers: every fixture picture below 64 KiB, by its kind.
for picture in "$fixtures"/picture_files/*.{jpg,gif,tif,bmp,png}; do
  [[ -f "$picture" && $(stat -c %s "$picture") -le 65536 ]] || continue
  case "$picture" in
    *.jpg) harness=jpegreader ;;
    *.gif) harness=gifreader ;;
    *.tif) harness=tiffreader ;;
    *.bmp) harness=bmpreader ;;
    *.png) harness=pngreader ;;
  esac
  cp "$picture" "$seeds/$harness/"
done

# The search for embedded pictures: the found files of the thumbnail
# fixture (a preview inside a photo, a GIF past the first 64 KiB block, cut
# and whole pictures, a video) up to the harness's 1 MiB, without the pixel
# references.
for found in "$fixtures"/thumbnail_images/*; do
  [[ -f "$found" && "$found" != *.pnm && "$found" != *.rgb && $(stat -c %s "$found") -le 1048576 ]] || continue
  cp "$found" "$seeds/thumbsearch/"
done

echo "seeds: $(find "$seeds" -type f | wc -l) inputs in $seeds"
