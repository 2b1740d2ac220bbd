// Writes the benchmark's deterministic inputs: the same bytes on every machine and run.
//
//   qex_make_input text SIZE FILE     English-like prose: words drawn with a Zipf-like
//                                     weighting, sentences, commas, lines of at most 72
//                                     characters, paragraphs
//   qex_make_input random SIZE FILE   bytes from a fixed-seed generator
//
// SIZE takes a K or M suffix (KiB, MiB).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Generates a text or random file of a requested size from a small seeded generator. main checks
// the arguments, opens the output and passes it to one of two writers, which produce data in
// chunks of about 64 KiB and cut the last one to the exact size. The text writer draws words by
// weight and shapes them into sentences, lines and paragraphs. Its output depends on the order of
// the draws, so adding, removing or moving a call to the generator changes the file. As the seeds
// are fixed, a smaller file is the beginning of a larger one of the same kind.
struct splitmix {
  std::uint64_t s;
  std::uint64_t next() {
    // The step is odd and the addition wraps at 64 bits, so the state takes all 2^64 values before
    // it repeats. The lines below only mix a copy and leave s alone.
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

// The position sets the weight, the first word being the most frequent, so reordering or extending
// the list changes the generated text. Each word must begin with a lower-case letter for the
// capitalising in write_text to work.
const char* const WORDS[] = {
    "the",     "of",       "and",      "to",        "a",         "in",       "is",        "that",
    "it",      "was",      "for",      "on",        "are",       "as",       "with",      "his",
    "they",    "at",       "be",       "this",      "from",      "have",     "or",        "by",
    "one",     "had",      "not",      "but",       "what",      "all",      "were",      "when",
    "we",      "there",    "can",      "an",        "your",      "which",    "their",     "said",
    "if",      "do",       "will",     "each",      "about",     "how",      "up",        "out",
    "them",    "then",     "she",      "many",      "some",      "so",       "these",     "would",
    "other",   "into",     "has",      "more",      "her",       "two",      "like",      "him",
    "see",     "time",     "could",    "no",        "make",      "than",     "first",     "been",
    "its",     "who",      "now",      "people",    "my",        "made",     "over",      "did",
    "down",    "only",     "way",      "find",      "use",       "may",      "water",     "long",
    "little",  "very",     "after",    "words",     "called",    "just",     "where",     "most",
    "know",    "get",      "through",  "back",      "much",      "before",   "go",        "good",
    "new",     "write",    "our",      "used",      "me",        "man",      "too",       "any",
    "day",     "same",     "right",    "look",      "think",     "also",     "around",    "another",
    "came",    "come",     "work",     "three",     "word",      "must",     "because",   "does",
    "part",    "even",     "place",    "well",      "such",      "here",     "take",      "why",
    "things",  "help",     "put",      "years",     "different", "away",     "again",     "off",
    "went",    "old",      "number",   "great",     "tell",      "men",      "say",       "small",
    "every",   "found",    "still",    "between",   "name",      "should",   "home",      "big",
    "give",    "air",      "line",     "set",       "own",       "under",    "read",      "last",
    "never",   "us",       "left",     "end",       "along",     "while",    "might",     "next",
    "sound",   "below",    "saw",      "something", "thought",   "both",     "few",       "those",
    "always",  "looked",   "show",     "large",     "often",     "together", "asked",     "house",
    "world",   "going",    "want",     "school",    "important", "until",    "form",      "food",
    "keep",    "children", "feet",     "land",      "side",      "without",  "boy",       "once",
    "animals", "life",     "enough",   "took",      "sometimes", "four",     "head",      "above",
    "kind",    "began",    "almost",   "live",      "page",      "got",      "earth",     "need",
    "far",     "hand",     "high",     "year",      "mother",    "light",    "parts",     "country",
    "father",  "let",      "night",    "following", "picture",   "being",    "study",     "second",
    "eyes",    "soon",     "times",    "story",     "boys",      "since",    "white",     "days",
    "ever",    "paper",    "hard",     "near",      "sentence",  "better",   "best",      "across",
    "during",  "today",    "others",   "however",   "sure",      "means",    "knew",      "try",
    "told",    "young",    "miles",    "sun",       "ways",      "thing",    "whole",     "hear",
    "example", "heard",    "several",  "change",    "answer",    "room",     "sea",       "against",
    "top",     "turned",   "learn",    "point",     "city",      "play",     "toward",    "five",
    "using",   "himself",  "usually",  "letter",    "message",   "key",      "signature", "friend",
    "morning", "river",    "mountain", "garden",    "winter",    "summer",   "question",  "reason",
    "village", "window",   "journey",  "evening",
};
constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];

// "64K" gives 65536 and "8M" gives 8388608. Text without leading digits gives 0, and characters
// other than a capital K or M right after the number are ignored.
std::size_t parse_size(const char* text) {
  char* end = nullptr;
  std::size_t n = std::strtoull(text, &end, 10);
  if (*end == 'K') {
    n <<= 10;
  } else if (*end == 'M') {
    n <<= 20;
  }
  return n;
}

// Cumulative Zipf weights (exponent 1): word r is drawn with weight 1/(r+1).
std::vector<double> zipf_table() {
  std::vector<double> cum(WORD_COUNT);
  double sum = 0;
  for (std::size_t r = 0; r < WORD_COUNT; ++r) {
    sum += 1.0 / static_cast<double>(r + 1);
    cum[r] = sum;
  }
  // Scales the sums so that the last is 1. With three words the weights 1, 1/2 and 1/3 would
  // become 0.545, 0.818 and 1.
  for (double& c : cum) {
    c /= sum;
  }
  return cum;
}

void write_text(std::FILE* f, std::size_t size) {
  splitmix rng{1};
  const std::vector<double> cum = zipf_table();
  const auto word = [&] {
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them to a value from 0
    // up to but not including 1.
    const double u = static_cast<double>(rng.next() >> 11) * 0x1.0p-53;
    std::size_t lo = 0;
    std::size_t hi = WORD_COUNT - 1;
    // Binary search for the first word whose cumulative weight is at least u. With sums 0.545,
    // 0.818 and 1 and u = 0.6, hi drops to 1, then lo rises to 1, and the second word is taken. As
    // the last sum is 1, there is a match for each u.
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (cum[mid] < u) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::string(WORDS[lo]);
  };
  std::string out;
  std::string line;
  std::size_t written = 0;
  std::size_t sentence_left = 0;
  std::size_t sentences_in_paragraph = 0;
  bool capital = true;
  while (written < size) {
    if (sentence_left == 0) {
      // A sentence has 5 to 20 words.
      sentence_left = 5 + rng.next() % 16;
    }
    std::string w = word();
    if (capital) {
      // Shifts a lower-case ASCII letter to its capital, as 't' to 'T'.
      w[0] = static_cast<char>(w[0] - 'a' + 'A');
      capital = false;
    }
    --sentence_left;
    if (sentence_left == 0) {
      w += '.';
      capital = true;
      ++sentences_in_paragraph;
    } else if (rng.next() % 9 == 0) {
      w += ',';
    }
    // The punctuation is already part of w, and the 1 is for the space between. A line of 66
    // characters takes a word of 5, making 72, while a word of 6 would make 73 and starts a new
    // line.
    if (!line.empty() && line.size() + 1 + w.size() > 72) {
      out += line;
      out += '\n';
      line.clear();
    }
    if (!line.empty()) {
      line += ' ';
    }
    line += w;
    // capital is true here only when this word ended a sentence, so the limit is drawn once for
    // each sentence end. It lies between 4 and 8, so a paragraph has at least 4 sentences and at
    // most 8.
    if (capital && sentences_in_paragraph >= 4 + rng.next() % 5) {
      out += line;
      out += "\n\n";
      line.clear();
      sentences_in_paragraph = 0;
    }
    if (out.size() >= 65536) {
      // Only written bytes count towards size, so even a request for 100 bytes fills out to 64 KiB
      // first and then writes its first 100. The file may therefore end in the middle of a word.
      const std::size_t n = std::min(out.size(), size - written);
      std::fwrite(out.data(), 1, n, f);
      written += n;
      out.clear();
    }
  }
}

void write_random(std::FILE* f, std::size_t size) {
  // A seed other than the text writer's, so the two kinds of file draw on different starting
  // states.
  splitmix rng{2};
  std::vector<std::uint64_t> block(8192);
  std::size_t written = 0;
  while (written < size) {
    for (auto& v : block) {
      v = rng.next();
    }
    // The block holds 8192 values of 8 bytes, or 65536 bytes. For a size of 100000 the second pass
    // writes only 34464.
    const std::size_t n = std::min(block.size() * 8, size - written);
    std::fwrite(block.data(), 1, n, f);
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the file is opened, so a wrong call doesn't truncate an existing file.
  if (argc != 4 || (std::strcmp(argv[1], "text") != 0 && std::strcmp(argv[1], "random") != 0)) {
    std::fprintf(stderr, "usage: qex_make_input text|random SIZE FILE\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  const std::size_t size = parse_size(argv[2]);
  // The first letter is enough, because the check above lets through only "text" and "random".
  if (argv[1][0] == 't') {
    write_text(f, size);
  } else {
    write_random(f, size);
  }
  // Closing writes out what is still buffered, so an error such as a full disk may show only here.
  if (std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
