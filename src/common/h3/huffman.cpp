/*
 * Huffman-codes byte strings with a fixed table of 257 entries, each holding a code value and its
 * bit length; entry 256 is an end marker that may never appear in decoded data. Encoding reads the
 * table directly and packs codes most significant bit first. Decoding walks a binary tree built
 * from the same table on first use. Both directions keep one padding rule: a final partial byte is
 * filled with one bits, and the decoder accepts at most seven such bits.
 */
#include "common/h3/huffman.hpp"

#include <vector>

namespace vorn::h3 {

// Indexed by symbol: entries 0 to 255 are the byte values and the last entry is the end marker.
// The low bits of code form the code, sent most significant first. For build_tree to give each
// symbol its own leaf, no code may be a prefix of another.
const std::array<HuffmanCode, 257> kHuffmanCodes{{
    {0x1ff8, 13},  // 0
    {0x7fffd8, 23},  // 1
    {0xfffffe2, 28},  // 2
    {0xfffffe3, 28},  // 3
    {0xfffffe4, 28},  // 4
    {0xfffffe5, 28},  // 5
    {0xfffffe6, 28},  // 6
    {0xfffffe7, 28},  // 7
    {0xfffffe8, 28},  // 8
    {0xffffea, 24},  // 9
    {0x3ffffffc, 30},  // 10
    {0xfffffe9, 28},  // 11
    {0xfffffea, 28},  // 12
    {0x3ffffffd, 30},  // 13
    {0xfffffeb, 28},  // 14
    {0xfffffec, 28},  // 15
    {0xfffffed, 28},  // 16
    {0xfffffee, 28},  // 17
    {0xfffffef, 28},  // 18
    {0xffffff0, 28},  // 19
    {0xffffff1, 28},  // 20
    {0xffffff2, 28},  // 21
    {0x3ffffffe, 30},  // 22
    {0xffffff3, 28},  // 23
    {0xffffff4, 28},  // 24
    {0xffffff5, 28},  // 25
    {0xffffff6, 28},  // 26
    {0xffffff7, 28},  // 27
    {0xffffff8, 28},  // 28
    {0xffffff9, 28},  // 29
    {0xffffffa, 28},  // 30
    {0xffffffb, 28},  // 31
    {0x14, 6},  // 32
    {0x3f8, 10},  // 33 '!'
    {0x3f9, 10},  // 34 '"'
    {0xffa, 12},  // 35 '#'
    {0x1ff9, 13},  // 36 '$'
    {0x15, 6},  // 37 '%'
    {0xf8, 8},  // 38 '&'
    {0x7fa, 11},  // 39
    {0x3fa, 10},  // 40 '('
    {0x3fb, 10},  // 41 ')'
    {0xf9, 8},  // 42 '*'
    {0x7fb, 11},  // 43 '+'
    {0xfa, 8},  // 44 ','
    {0x16, 6},  // 45 '-'
    {0x17, 6},  // 46 '.'
    {0x18, 6},  // 47 '/'
    {0x0, 5},  // 48 '0'
    {0x1, 5},  // 49 '1'
    {0x2, 5},  // 50 '2'
    {0x19, 6},  // 51 '3'
    {0x1a, 6},  // 52 '4'
    {0x1b, 6},  // 53 '5'
    {0x1c, 6},  // 54 '6'
    {0x1d, 6},  // 55 '7'
    {0x1e, 6},  // 56 '8'
    {0x1f, 6},  // 57 '9'
    {0x5c, 7},  // 58 ':'
    {0xfb, 8},  // 59 ';'
    {0x7ffc, 15},  // 60 '<'
    {0x20, 6},  // 61 '='
    {0xffb, 12},  // 62 '>'
    {0x3fc, 10},  // 63 '?'
    {0x1ffa, 13},  // 64 '@'
    {0x21, 6},  // 65 'A'
    {0x5d, 7},  // 66 'B'
    {0x5e, 7},  // 67 'C'
    {0x5f, 7},  // 68 'D'
    {0x60, 7},  // 69 'E'
    {0x61, 7},  // 70 'F'
    {0x62, 7},  // 71 'G'
    {0x63, 7},  // 72 'H'
    {0x64, 7},  // 73 'I'
    {0x65, 7},  // 74 'J'
    {0x66, 7},  // 75 'K'
    {0x67, 7},  // 76 'L'
    {0x68, 7},  // 77 'M'
    {0x69, 7},  // 78 'N'
    {0x6a, 7},  // 79 'O'
    {0x6b, 7},  // 80 'P'
    {0x6c, 7},  // 81 'Q'
    {0x6d, 7},  // 82 'R'
    {0x6e, 7},  // 83 'S'
    {0x6f, 7},  // 84 'T'
    {0x70, 7},  // 85 'U'
    {0x71, 7},  // 86 'V'
    {0x72, 7},  // 87 'W'
    {0xfc, 8},  // 88 'X'
    {0x73, 7},  // 89 'Y'
    {0xfd, 8},  // 90 'Z'
    {0x1ffb, 13},  // 91 '['
    {0x7fff0, 19},  // 92
    {0x1ffc, 13},  // 93 ']'
    {0x3ffc, 14},  // 94 '^'
    {0x22, 6},  // 95 '_'
    {0x7ffd, 15},  // 96 '`'
    {0x3, 5},  // 97 'a'
    {0x23, 6},  // 98 'b'
    {0x4, 5},  // 99 'c'
    {0x24, 6},  // 100 'd'
    {0x5, 5},  // 101 'e'
    {0x25, 6},  // 102 'f'
    {0x26, 6},  // 103 'g'
    {0x27, 6},  // 104 'h'
    {0x6, 5},  // 105 'i'
    {0x74, 7},  // 106 'j'
    {0x75, 7},  // 107 'k'
    {0x28, 6},  // 108 'l'
    {0x29, 6},  // 109 'm'
    {0x2a, 6},  // 110 'n'
    {0x7, 5},  // 111 'o'
    {0x2b, 6},  // 112 'p'
    {0x76, 7},  // 113 'q'
    {0x2c, 6},  // 114 'r'
    {0x8, 5},  // 115 's'
    {0x9, 5},  // 116 't'
    {0x2d, 6},  // 117 'u'
    {0x77, 7},  // 118 'v'
    {0x78, 7},  // 119 'w'
    {0x79, 7},  // 120 'x'
    {0x7a, 7},  // 121 'y'
    {0x7b, 7},  // 122 'z'
    {0x7ffe, 15},  // 123 '{'
    {0x7fc, 11},  // 124 '|'
    {0x3ffd, 14},  // 125 '}'
    {0x1ffd, 13},  // 126 '~'
    {0xffffffc, 28},  // 127
    {0xfffe6, 20},  // 128
    {0x3fffd2, 22},  // 129
    {0xfffe7, 20},  // 130
    {0xfffe8, 20},  // 131
    {0x3fffd3, 22},  // 132
    {0x3fffd4, 22},  // 133
    {0x3fffd5, 22},  // 134
    {0x7fffd9, 23},  // 135
    {0x3fffd6, 22},  // 136
    {0x7fffda, 23},  // 137
    {0x7fffdb, 23},  // 138
    {0x7fffdc, 23},  // 139
    {0x7fffdd, 23},  // 140
    {0x7fffde, 23},  // 141
    {0xffffeb, 24},  // 142
    {0x7fffdf, 23},  // 143
    {0xffffec, 24},  // 144
    {0xffffed, 24},  // 145
    {0x3fffd7, 22},  // 146
    {0x7fffe0, 23},  // 147
    {0xffffee, 24},  // 148
    {0x7fffe1, 23},  // 149
    {0x7fffe2, 23},  // 150
    {0x7fffe3, 23},  // 151
    {0x7fffe4, 23},  // 152
    {0x1fffdc, 21},  // 153
    {0x3fffd8, 22},  // 154
    {0x7fffe5, 23},  // 155
    {0x3fffd9, 22},  // 156
    {0x7fffe6, 23},  // 157
    {0x7fffe7, 23},  // 158
    {0xffffef, 24},  // 159
    {0x3fffda, 22},  // 160
    {0x1fffdd, 21},  // 161
    {0xfffe9, 20},  // 162
    {0x3fffdb, 22},  // 163
    {0x3fffdc, 22},  // 164
    {0x7fffe8, 23},  // 165
    {0x7fffe9, 23},  // 166
    {0x1fffde, 21},  // 167
    {0x7fffea, 23},  // 168
    {0x3fffdd, 22},  // 169
    {0x3fffde, 22},  // 170
    {0xfffff0, 24},  // 171
    {0x1fffdf, 21},  // 172
    {0x3fffdf, 22},  // 173
    {0x7fffeb, 23},  // 174
    {0x7fffec, 23},  // 175
    {0x1fffe0, 21},  // 176
    {0x1fffe1, 21},  // 177
    {0x3fffe0, 22},  // 178
    {0x1fffe2, 21},  // 179
    {0x7fffed, 23},  // 180
    {0x3fffe1, 22},  // 181
    {0x7fffee, 23},  // 182
    {0x7fffef, 23},  // 183
    {0xfffea, 20},  // 184
    {0x3fffe2, 22},  // 185
    {0x3fffe3, 22},  // 186
    {0x3fffe4, 22},  // 187
    {0x7ffff0, 23},  // 188
    {0x3fffe5, 22},  // 189
    {0x3fffe6, 22},  // 190
    {0x7ffff1, 23},  // 191
    {0x3ffffe0, 26},  // 192
    {0x3ffffe1, 26},  // 193
    {0xfffeb, 20},  // 194
    {0x7fff1, 19},  // 195
    {0x3fffe7, 22},  // 196
    {0x7ffff2, 23},  // 197
    {0x3fffe8, 22},  // 198
    {0x1ffffec, 25},  // 199
    {0x3ffffe2, 26},  // 200
    {0x3ffffe3, 26},  // 201
    {0x3ffffe4, 26},  // 202
    {0x7ffffde, 27},  // 203
    {0x7ffffdf, 27},  // 204
    {0x3ffffe5, 26},  // 205
    {0xfffff1, 24},  // 206
    {0x1ffffed, 25},  // 207
    {0x7fff2, 19},  // 208
    {0x1fffe3, 21},  // 209
    {0x3ffffe6, 26},  // 210
    {0x7ffffe0, 27},  // 211
    {0x7ffffe1, 27},  // 212
    {0x3ffffe7, 26},  // 213
    {0x7ffffe2, 27},  // 214
    {0xfffff2, 24},  // 215
    {0x1fffe4, 21},  // 216
    {0x1fffe5, 21},  // 217
    {0x3ffffe8, 26},  // 218
    {0x3ffffe9, 26},  // 219
    {0xffffffd, 28},  // 220
    {0x7ffffe3, 27},  // 221
    {0x7ffffe4, 27},  // 222
    {0x7ffffe5, 27},  // 223
    {0xfffec, 20},  // 224
    {0xfffff3, 24},  // 225
    {0xfffed, 20},  // 226
    {0x1fffe6, 21},  // 227
    {0x3fffe9, 22},  // 228
    {0x1fffe7, 21},  // 229
    {0x1fffe8, 21},  // 230
    {0x7ffff3, 23},  // 231
    {0x3fffea, 22},  // 232
    {0x3fffeb, 22},  // 233
    {0x1ffffee, 25},  // 234
    {0x1ffffef, 25},  // 235
    {0xfffff4, 24},  // 236
    {0xfffff5, 24},  // 237
    {0x3ffffea, 26},  // 238
    {0x7ffff4, 23},  // 239
    {0x3ffffeb, 26},  // 240
    {0x7ffffe6, 27},  // 241
    {0x3ffffec, 26},  // 242
    {0x3ffffed, 26},  // 243
    {0x7ffffe7, 27},  // 244
    {0x7ffffe8, 27},  // 245
    {0x7ffffe9, 27},  // 246
    {0x7ffffea, 27},  // 247
    {0x7ffffeb, 27},  // 248
    {0xffffffe, 28},  // 249
    {0x7ffffec, 27},  // 250
    {0x7ffffed, 27},  // 251
    {0x7ffffee, 27},  // 252
    {0x7ffffef, 27},  // 253
    {0x7fffff0, 27},  // 254
    {0x3ffffee, 26},  // 255
    {0x3fffffff, 30},  // EOS
}};

namespace {

// Index of the end marker in kHuffmanCodes, and the leaf value that decoding rejects.
constexpr int kEos = 256;

// The code as a binary tree: child[bit] is a node index, or ~symbol for a leaf.
struct Node {
    // 0 means there is no child yet. This works because index 0 is the root, which is never a
    // child. A leaf stores ~sym, which is always negative since sym is at least 0, so the sign
    // tells leaves from inner nodes. Node indices must fit in int16_t.
    int16_t child[2] = {0, 0};
};

// Inserts each code bit by bit from its top bit. Every bit but the last walks to an inner node,
// creating it if needed; the last bit writes the leaf into its parent's slot. For a 5-bit code, i
// runs from 4 down to 0, creating up to four inner nodes below the root and placing the leaf at i
// = 0.
std::vector<Node> build_tree() {
    std::vector<Node> nodes(1);  // the root
    for (int sym = 0; sym < static_cast<int>(kHuffmanCodes.size()); ++sym) {
        const HuffmanCode c = kHuffmanCodes[sym];
        size_t at = 0;
        for (int i = c.bits - 1; i >= 0; --i) {
            const int bit = (c.code >> i) & 1;
            if (i == 0) {
                nodes[at].child[bit] = static_cast<int16_t>(~sym);
            } else {
                if (nodes[at].child[bit] == 0) {
                    nodes[at].child[bit] = static_cast<int16_t>(nodes.size());
                    // emplace_back may reallocate nodes, but only indices are kept, not
                    // references, so the walk stays valid.
                    nodes.emplace_back();
                }
                at = static_cast<size_t>(nodes[at].child[bit]);
            }
        }
    }
    return nodes;
}

// A function-local static: the tree is built on the first call and shared by every later call.
const std::vector<Node>& tree() {
    static const std::vector<Node> nodes = build_tree();
    return nodes;
}

}  // namespace

// Appends the decoded bytes to out, which is not cleared first. Returns false if the end marker is
// decoded or the input ends on bad padding; bytes appended before the failure stay in out. Empty
// input returns true.
bool huffman_decode(std::span<const uint8_t> in, std::string& out) {
    const std::vector<Node>& nodes = tree();
    size_t at = 0;
    int pending_bits = 0;  // bits read since the last complete symbol
    // Stays true only while every bit since the last symbol was a one, the only padding accepted.
    bool pending_ones = true;
    for (uint8_t byte : in) {
        for (int i = 7; i >= 0; --i) {
            const int bit = (byte >> i) & 1;
            const int16_t next = nodes[at].child[bit];
            ++pending_bits;
            pending_ones = pending_ones && bit == 1;
            if (next < 0) {
                const int sym = ~next;
                // The end marker is never valid inside the data, so decoding stops with failure as
                // soon as it is reached.
                if (sym == kEos) return false;
                out.push_back(static_cast<char>(sym));
                // After each symbol the walk restarts at the root, which is why the pending
                // counters reset with it.
                at = 0;
                pending_bits = 0;
                pending_ones = true;
            } else {
                at = static_cast<size_t>(next);
            }
        }
    }
    // What is left after the last symbol must be padding: fewer than eight bits, all ones.
    // Example: 3 leftover bits 111 pass, while 101 or eight ones fail. Input that ends exactly on
    // a symbol has pending_bits 0 and passes.
    return pending_bits <= 7 && pending_ones;
}

// Appends the code of each input byte to out. Encoding has no failure case, since every byte value
// has a table entry.
void huffman_encode(std::span<const uint8_t> in, std::string& out) {
    // acc holds code bits not yet written. At most 7 bits are left in it after each byte, so
    // adding one code keeps it well below 64 bits.
    uint64_t acc = 0;
    int acc_bits = 0;
    for (uint8_t byte : in) {
        const HuffmanCode c = kHuffmanCodes[byte];
        acc = (acc << c.bits) | c.code;
        acc_bits += c.bits;
        // Emits whole bytes from the top of the accumulated bits, leaving acc_bits between 0 and
        // 7.
        while (acc_bits >= 8) {
            acc_bits -= 8;
            out.push_back(static_cast<char>(acc >> acc_bits));
        }
        // Clears the bits already written, so the next shift cannot carry stale high bits upward.
        acc &= (uint64_t{1} << acc_bits) - 1;
    }
    // Fills the last byte with one bits. For example, 3 leftover bits get 5 ones, which
    // huffman_decode accepts as padding because it is fewer than eight ones.
    if (acc_bits > 0) {
        const int pad = 8 - acc_bits;
        out.push_back(static_cast<char>((acc << pad) | ((1u << pad) - 1)));
    }
}

}  // namespace vorn::h3
