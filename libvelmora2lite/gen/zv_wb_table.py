#!/usr/bin/env python3
"""Writes the table file of one fixed-key cipher set: a 4096-byte table of
16 rows of 256 bytes and a 16-byte tag. Key byte i is row i's byte at the
column tag[i], XORed with byte i of the label.

usage: zv_wb_table.py KEY_HEX LABEL_FILE OUT_FILE"""
import os
import sys

key = bytes.fromhex(sys.argv[1])
label = open(sys.argv[2], "rb").read()
if len(key) != 16 or len(label) != 16:
    sys.exit("zv_wb_table: key and label must be 16 bytes")
table = bytearray(os.urandom(4096))
tag = bytearray(os.urandom(16))
for i in range(16):
    table[i * 256 + tag[i]] = key[i] ^ label[i]
with open(sys.argv[3], "wb") as out:
    out.write(bytes(table) + bytes(tag))
