// Documents for the XML loader's differential test: seeds that are
// well-formed and cover every construct a document may hold (the internal
// subset's element, attribute-list and notation declarations included),
// documents made not well-formed on purpose (each way a reader can go
// wrong), and random mutations of the seeds.
// Deterministic for a given seed number; documents are UTF-8 but for a
// declared ISO-8859-1 seed and UTF-16 copies (with a byte-order mark) of
// seeds and mutations. Called by the differential test only; no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zolto::log::commands::parser::xmltools::testing {

struct CorpusDocument {
    std::string origin;  // how it was made, for failure messages
    std::string bytes;
};

// The seeds, each well-formed (outside the boundaries the test names).
std::vector<CorpusDocument> corpus_seeds();

// Seeds spoiled in each way listed (not well-formed).
std::vector<CorpusDocument> corpus_spoiled();

// `count` random mutations of the seeds (one to three each), from the
// random generator seeded with `seed`, anywhere in the text.
std::vector<CorpusDocument> corpus_mutations(unsigned seed, std::size_t count);

// The UTF-16 form of UTF-8 `text` with its byte-order mark; empty when
// `text` is no UTF-8.
std::string utf16_with_mark(const std::string& text, bool big_endian);

}  // namespace zolto::log::commands::parser::xmltools::testing
