#!/usr/bin/env python3
"""pdb_guid.py FILE.pdb: prints the GUID and age of a PDB (MSF 7.00) as objdump prints
an image's CodeView record ("RSDS signature HEX age N"): the PDB information stream
(stream 1) holds version, time signature, age and GUID."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
magic = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
if not data.startswith(magic):
    sys.exit("%s: not an MSF 7.00 file" % sys.argv[1])
block_size, _, _, dir_bytes, _, map_block = struct.unpack_from("<6I", data, len(magic))


def block(index):
    return data[index * block_size:(index + 1) * block_size]


dir_blocks = (dir_bytes + block_size - 1) // block_size
directory_map = struct.unpack_from("<%dI" % dir_blocks, block(map_block))
directory = b"".join(block(i) for i in directory_map)[:dir_bytes]
(streams,) = struct.unpack_from("<I", directory)
sizes = struct.unpack_from("<%dI" % streams, directory, 4)
offset = 4 + 4 * streams
blocks = []
for size in sizes:
    count = 0 if size == 0xFFFFFFFF else (size + block_size - 1) // block_size
    blocks.append(struct.unpack_from("<%dI" % count, directory, offset))
    offset += 4 * count
info = b"".join(block(i) for i in blocks[1])[:sizes[1]]
_, _, age = struct.unpack_from("<3I", info)
# The GUID as objdump prints a CodeView record's: its first three fields as numbers
# (they are stored little-endian), then the last eight bytes as they lie.
data1, data2, data3 = struct.unpack_from("<IHH", info, 12)
print("RSDS signature %08x%04x%04x%s age %d" % (data1, data2, data3, info[20:28].hex(), age))
