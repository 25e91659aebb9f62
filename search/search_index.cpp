#include "search/search_index.h"

#include <xapian.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace search {
namespace {

// Value slots of a page's document; its data is the page's text, from which
// snippets are cut.
constexpr Xapian::valueno kPathSlot = 0;
constexpr Xapian::valueno kTitleSlot = 1;
constexpr Xapian::valueno kHeadingsSlot = 2;
constexpr Xapian::valueno kQualitySlot = 3;  // see QualityOf
constexpr const char* kDamagedKey = "damaged";
// Each stem of a page's title, once, for finding the pages whose title holds
// every word of a query however far down their text ranks them.
constexpr const char* kTitlePrefix = "S";
// Title words count for this many body words.
constexpr Xapian::termcount kTitleWeight = 5;
constexpr std::size_t kSnippetLength = 240;
// The longest word the term generator indexes, in bytes.
constexpr std::size_t kLongestWord = 64;
// Ranking: the pages the text ranks best (this many beyond those asked for)
// are ranked again by their titles, headings and quality.
constexpr std::size_t kRerankedBeyond = 50;
// A query's words found in the headings, and in the title, add this share
// of its text's weight for each word's share of the query.
constexpr double kHeadingsBoost = 0.6;
constexpr double kTitleBoost = 0.6;
// The weight that maps to a score of one half: scores stay below 1 (below 2
// for a title that holds every word), whatever the query's length.
constexpr double kHalfScore = 8.0;
// A page of nothing but links keeps this share of its weight; a plain-text
// file, which has no title nor headings, this.
constexpr double kLinksOnlyQuality = 0.15;
constexpr double kPlainTextQuality = 0.6;
// A page that holds as much text as half the other pages of its package
// together (every page in one) copies theirs: it keeps this share of its
// weight, so that the page it copies comes first. Only in a package of this
// many pages at least: in a small one a long page may be most of it.
constexpr double kAllInOneQuality = 0.15;
constexpr double kAllInOneShareOfTheOthers = 0.5;
constexpr double kLeastPagesForAllInOne = 10.0;
// Among the pages whose title holds every word of the query, one whose
// title (or a part of it) is the query comes first: it scores from
// kNamedScore up, the others below it. Among those, a title whose words are
// mostly the query's weighs up to this share more than a longer one.
constexpr double kNamedScore = 1.5;
constexpr double kClosenessBoost = 0.4;
// Title affixes: the longest looked for, in words, and the fewest titles
// they are looked for in.
constexpr std::size_t kMostAffixWords = 12;
constexpr std::size_t kLeastTitlesForAffixes = 4;
constexpr Xapian::docid kTitlesSampled = 4096;
constexpr std::size_t kPagesPerFlush = 100;
// Or after this much text: what a writer gathers grows with the words, and
// a few very large pages would otherwise gather hundreds of MiB in each
// shard before their hundredth.
constexpr std::size_t kTextBytesPerFlush = 1u << 20;
// A shard on disk is not synced at each flush: whoever keeps the folder
// syncs it once, whole. It has no table of each page's terms, which only
// deleting or replacing pages and query expansion need: writing it is a
// tenth of what building costs.
constexpr int kShardFlags =
    Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC | Xapian::DB_NO_TERMLIST;
// The plain-text files, beside the shards, with the table of each page's
// terms: the files an HTML page stands for are only known once every page is
// in, and are then taken out again.
constexpr int kTextShardFlags = Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS | Xapian::DB_NO_SYNC;
constexpr const char* kTextShardName = "text";
// A finished index is compacted in up to this many parts, each by a thread
// of its own and from this many shards at least: few enough that a search
// reads few databases (a small index one), enough that compacting a large
// one takes a fraction of what it takes on one thread.
constexpr std::size_t kMostCompactedParts = 4;
constexpr std::size_t kShardsPerCompactedPart = 4;
// More shards than this are never made (nor looked for).
constexpr std::size_t kMostShards = 64;

// Databases kept open between searches, in every index of the process,
// counted by the parts of an index (see CompactShards) they read together:
// each part holds a few descriptors, and the server keeps only some for all
// it opens besides its connections.
constexpr std::size_t kMostIdleParts = 48;
std::atomic<std::size_t> idleParts{0};

// Common English words that alone say nothing about a page.
constexpr const char* kStopWords[] = {
    "a",    "about", "an",    "and",  "are",   "as",    "at",    "be",   "been",  "but",
    "by",   "can",   "do",    "does", "for",   "from",  "had",   "has",  "have",  "he",
    "her",  "his",   "i",     "if",   "in",    "into",  "is",    "it",   "its",   "me",
    "my",   "no",    "not",   "of",   "on",    "or",    "our",   "she",  "so",    "than",
    "that", "the",   "their", "them", "then",  "there", "these", "they", "this",  "those",
    "to",   "too",   "us",    "was",  "we",    "were",  "what",  "when", "where", "which",
    "who",  "why",   "will",  "with", "would", "you",   "your",
};

// One of each for every thread: Xapian counts the references to a stemmer
// without atomics, so one shared by searches of different indexes at the
// same moment is corrupted.
const Xapian::SimpleStopper& Stopper() {
  thread_local const Xapian::SimpleStopper stopper(std::begin(kStopWords), std::end(kStopWords));
  return stopper;
}

const Xapian::Stem& Stemmer() {
  thread_local const Xapian::Stem stemmer("english");
  return stemmer;
}

bool IsOperator(const std::string& word) {
  return word == "AND" || word == "OR" || word == "NOT" || word == "XOR" || word == "NEAR" ||
         word == "ADJ";
}

// Calls `take(begin, end)` with the byte offsets of each word of `text`, as
// words are told apart when they are matched.
// Snippets read every character of a page's text for each result: most are
// ASCII, told apart here without decoding them as Unicode.
template <class Take>
void ForEachWord(std::string_view text, Take&& take) {
  std::size_t begin = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    bool word;
    std::size_t length = 1;
    if (byte < 0x80) {
      // Letters, digits and '_' (a connector) are ASCII's word characters.
      word = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
             (byte >= '0' && byte <= '9') || byte == '_';
    } else {
      Xapian::Utf8Iterator it(text.data() + at, text.size() - at);
      word = Xapian::Unicode::is_wordchar(*it);
      ++it;
      length = text.size() - at - it.left();
    }
    if (word) {
      if (begin == std::string_view::npos) begin = at;
    } else if (begin != std::string_view::npos) {
      take(begin, at);
      begin = std::string_view::npos;
    }
    at += length;
  }
  if (begin != std::string_view::npos) take(begin, text.size());
}

// `word` in lower case into `lower`, which is reused: most words are ASCII.
void LowerWord(std::string_view word, std::string& lower) {
  lower.clear();
  const bool ascii = std::all_of(word.begin(), word.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    lower = LowerCase(word);
    return;
  }
  for (const char c : word) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
}

// A word a query looks for: its stem, or (the last word typed in a search
// box) the start of a word.
struct WantedWord {
  std::string stem;
  bool prefix = false;
};

// The words `query` looks for: not its operators, nor its stop words, nor the
// words it leaves out (-word, NOT word), each once.
std::vector<WantedWord> WantedWords(std::string_view query, bool partialLastWord) {
  std::vector<WantedWord> wanted;
  std::string lower;
  std::string previous;  // the word before, as typed
  std::size_t lastBegin = std::string_view::npos;
  ForEachWord(query, [&](std::size_t begin, std::size_t end) {
    const std::string word(query.substr(begin, end - begin));
    const bool leftOut = previous == "NOT" || (begin > 0 && query[begin - 1] == '-' &&
                                               (begin == 1 || query[begin - 2] == ' '));
    previous = word;
    lastBegin = begin;
    if (leftOut || IsOperator(word)) return;
    LowerWord(word, lower);
    if (Stopper()(lower)) return;
    const bool partial = partialLastWord && end == query.size();
    WantedWord one{partial ? lower : Stemmer()(lower), partial};
    if (std::none_of(wanted.begin(), wanted.end(), [&](const WantedWord& w) {
          return w.stem == one.stem && w.prefix == one.prefix;
        }))
      wanted.push_back(std::move(one));
  });
  return wanted;
}

// Which wanted word each word of a text is, if any. Stemming every word of
// a long page costs more than the search: a word is only stemmed when it
// starts as the stem does (a stem is its word with an ending changed or
// taken off), and the stems of a page's words are kept.
class WordMatcher {
 public:
  explicit WordMatcher(const std::vector<WantedWord>& wanted) : wanted_(wanted) {
    for (const WantedWord& one : wanted) {
      // A stem of one letter is shared from none of it.
      if (one.stem.empty() || (!one.prefix && one.stem.size() < 2)) {
        anyFirst_ = true;
      } else {
        firsts_.push_back(one.stem.front());
      }
    }
  }

  // The index in `wanted` of the word that `word` is; -1 for none.
  int Match(std::string_view word) {
    // Longer words are never indexed either (nor worth stemming).
    if (word.size() > kLongestWord || !MayMatch(word)) return -1;
    LowerWord(word, lower_);
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      const std::string& stem = wanted_[i].stem;
      if (wanted_[i].prefix) {
        if (lower_.starts_with(stem)) return static_cast<int>(i);
        continue;
      }
      const std::size_t shared = stem.empty() ? 0 : stem.size() - 1;
      if (lower_.size() < shared || lower_.compare(0, shared, stem, 0, shared) != 0) continue;
      if (StemOf(lower_) == stem) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  // Whether `word` may be a wanted one by its first letter, before the whole
  // of it is put in lower case: most words of a page are not. One that
  // starts outside ASCII is always looked at.
  bool MayMatch(std::string_view word) const {
    const auto first = static_cast<unsigned char>(word.front());
    if (anyFirst_ || first >= 0x80) return true;
    const char lower = static_cast<char>(first >= 'A' && first <= 'Z' ? first + 32 : first);
    return firsts_.find(lower) != std::string::npos;
  }

  const std::string& StemOf(const std::string& lower) {
    if (const auto found = stems_.find(lower); found != stems_.end()) return found->second;
    return stems_.emplace(lower, Stemmer()(lower)).first->second;
  }

  const std::vector<WantedWord>& wanted_;
  std::string firsts_;     // the first letter of each wanted stem
  bool anyFirst_ = false;  // a wanted word may start with any letter
  std::string lower_;
  std::unordered_map<std::string, std::string> stems_;
};

// How many of the wanted words `text` holds.
std::size_t WantedIn(std::string_view text, const std::vector<WantedWord>& wanted) {
  WordMatcher matcher(wanted);
  std::vector<bool> seen(wanted.size());
  std::size_t found = 0;
  ForEachWord(text, [&](std::size_t begin, std::size_t end) {
    const int which = matcher.Match(text.substr(begin, end - begin));
    if (which >= 0 && !seen[static_cast<std::size_t>(which)]) {
      seen[static_cast<std::size_t>(which)] = true;
      ++found;
    }
  });
  return found;
}

void AppendEscaped(std::string& to, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        to += "&amp;";
        break;
      case '<':
        to += "&lt;";
        break;
      case '>':
        to += "&gt;";
        break;
      case '"':
        to += "&quot;";
        break;
      case '\'':
        to += "&#39;";
        break;
      default:
        to.push_back(c);
    }
  }
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The window of at most kSnippetLength bytes that holds the most distinct
// wanted words (the most words among equals; the first among those), in one
// pass over the words found; the spans of those words in it.
std::vector<Span> BestWindow(const std::vector<std::pair<Span, int>>& found, std::size_t kinds) {
  std::vector<std::size_t> counts(kinds);
  std::size_t distinct = 0;
  std::size_t bestDistinct = 0, bestLeft = 0, bestRight = 0;
  std::size_t left = 0;
  for (std::size_t right = 0; right < found.size(); ++right) {
    if (counts[static_cast<std::size_t>(found[right].second)]++ == 0) ++distinct;
    while (left < right && found[right].first.end - found[left].first.begin > kSnippetLength) {
      if (--counts[static_cast<std::size_t>(found[left].second)] == 0) --distinct;
      ++left;
    }
    if (distinct > bestDistinct ||
        (distinct == bestDistinct && right - left > bestRight - bestLeft)) {
      bestDistinct = distinct;
      bestLeft = left;
      bestRight = right;
    }
  }
  std::vector<Span> marks;
  if (bestDistinct == 0) return marks;
  for (std::size_t i = bestLeft; i <= bestRight; ++i) marks.push_back(found[i].first);
  return marks;
}

// Moves `at` forward to the start of a UTF-8 character.
std::size_t CharacterStart(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// `text` from `begin` to `end`, widened to about kSnippetLength bytes and to
// whole words, escaped, the `marks` in <b>...</b>, "..." where it is cut.
std::string CutSnippet(std::string_view text, std::size_t begin, std::size_t end,
                       const std::vector<Span>& marks) {
  const std::size_t room = kSnippetLength > end - begin ? kSnippetLength - (end - begin) : 0;
  // A third of the room before the words, the rest after.
  std::size_t from = begin > room / 3 ? begin - room / 3 : 0;
  std::size_t to = std::min(text.size(), end + (room - (begin - from)));
  if (from > 0) {
    const std::size_t blank = text.find(' ', from);
    from =
        blank != std::string_view::npos && blank < begin ? blank + 1 : CharacterStart(text, from);
  }
  if (to < text.size()) {
    const std::size_t blank = text.rfind(' ', to);
    to = blank != std::string_view::npos && blank >= end ? blank : CharacterStart(text, to);
  }
  std::string snippet = from > 0 ? "..." : "";
  std::size_t at = from;
  for (const Span& mark : marks) {
    AppendEscaped(snippet, text.substr(at, mark.begin - at));
    snippet += "<b>";
    AppendEscaped(snippet, text.substr(mark.begin, mark.end - mark.begin));
    snippet += "</b>";
    at = mark.end;
  }
  AppendEscaped(snippet, text.substr(at, to - at));
  if (to < text.size()) snippet += "...";
  return snippet;
}

// The snippet of a page's text for the wanted words: the window that holds
// the most of them, else (a page found by its title) its first sentence.
std::string SnippetOf(std::string_view text, const std::vector<WantedWord>& wanted) {
  WordMatcher matcher(wanted);
  std::vector<std::pair<Span, int>> found;
  ForEachWord(text, [&](std::size_t begin, std::size_t end) {
    const int which = matcher.Match(text.substr(begin, end - begin));
    if (which >= 0) found.push_back({{begin, end}, which});
  });
  const std::vector<Span> marks = BestWindow(found, wanted.size());
  if (!marks.empty()) return CutSnippet(text, marks.front().begin, marks.back().end, marks);
  std::size_t sentence = text.find(". ");
  sentence = sentence == std::string_view::npos ? text.size() : sentence + 1;
  if (sentence > kSnippetLength) return CutSnippet(text, 0, 0, {});
  std::string snippet;
  AppendEscaped(snippet, text.substr(0, sentence));
  if (sentence < text.size()) snippet += "...";
  return snippet;
}

// How much of a page's weight it keeps for what it is: one that is mostly
// links (an index) ranks below one that explains.
double QualityOf(const PageText& page) {
  if (page.kind == PageKind::kPlainText) return kPlainTextQuality;
  const double links = std::clamp(page.linkShare, 0.0, 1.0);
  return 1.0 - (1.0 - kLinksOnlyQuality) * links * links;
}

// The name a text file and its HTML page share: "_sources/a/x.rst.txt" and
// "a/x.txt" are "a/x", as "a/x.html" is.
std::string TextStem(std::string_view path, bool plainText) {
  std::string stem(path);
  const auto dropEnding = [&](std::string_view ending) {
    if (stem.size() <= ending.size()) return false;
    const std::string tail = LowerCase(std::string_view(stem).substr(stem.size() - ending.size()));
    if (tail != ending) return false;
    stem.resize(stem.size() - ending.size());
    return true;
  };
  if (plainText) {
    dropEnding(".txt");
    dropEnding(".rst") || dropEnding(".md");
    if (stem.starts_with("_sources/")) {
      stem.erase(0, 9);
    } else if (const std::size_t at = stem.find("/_sources/"); at != std::string::npos) {
      stem.erase(at, 9);
    }
  } else {
    dropEnding(".html") || dropEnding(".htm") || dropEnding(".xhtml");
  }
  return stem;
}

Xapian::Query ParsedWords(std::string_view text, const Xapian::Database& database) {
  Xapian::QueryParser parser;
  parser.set_database(database);
  parser.set_stemmer(Stemmer());
  parser.set_stemming_strategy(Xapian::QueryParser::STEM_ALL_Z);
  parser.set_stopper(&Stopper());
  parser.set_default_op(Xapian::Query::OP_AND);
  const std::string query(text);
  try {
    return parser.parse_query(query, Xapian::QueryParser::FLAG_PHRASE |
                                         Xapian::QueryParser::FLAG_BOOLEAN |
                                         Xapian::QueryParser::FLAG_LOVEHATE);
  } catch (const Xapian::QueryParserError&) {
    // An unbalanced quote or a dangling operator: the words as plain words.
    return parser.parse_query(query, 0);
  }
}

// The words that start as the last word typed does, or are it in another
// form. The parser's own partial terms are words as written, which the
// index does not keep: its terms are stems.
// Spelled out term by term (the first in order), so that the terms a query
// holds are the ones it matches, and can be weighed.
Xapian::Query StartOfAWord(std::string_view typed, const Xapian::Database& database) {
  constexpr std::size_t kMostExpanded = 100;
  std::string lower;
  LowerWord(typed, lower);
  std::vector<Xapian::Query> terms{Xapian::Query("Z" + Stemmer()(lower))};
  const std::string prefix = "Z" + lower;
  for (Xapian::TermIterator it = database.allterms_begin(prefix);
       it != database.allterms_end(prefix) && terms.size() <= kMostExpanded; ++it)
    terms.emplace_back(*it);
  return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
}

Xapian::Query ParsedQuery(std::string_view text, const Xapian::Database& database,
                          bool partialLastWord) {
  std::size_t lastBegin = 0, lastEnd = 0;
  ForEachWord(text, [&](std::size_t begin, std::size_t end) {
    lastBegin = begin;
    lastEnd = end;
  });
  // Only a word still being typed: one that the text ends with.
  if (!partialLastWord || lastEnd != text.size() || lastEnd == 0)
    return ParsedWords(text, database);
  const Xapian::Query partial = StartOfAWord(text.substr(lastBegin), database);
  const std::string_view before = text.substr(0, lastBegin);
  if (!HasContentWord(before)) return partial;
  return Xapian::Query(Xapian::Query::OP_AND, ParsedWords(before, database), partial);
}

}  // namespace

bool HasContentWord(std::string_view query) {
  std::string word;
  const auto isContent = [&] {
    if (word.empty() || IsOperator(word)) return false;
    return !Stopper()(Xapian::Unicode::tolower(word));
  };
  for (Xapian::Utf8Iterator it(query.data(), query.size()); it != Xapian::Utf8Iterator(); ++it) {
    if (Xapian::Unicode::is_wordchar(*it)) {
      Xapian::Unicode::append_utf8(word, *it);
      continue;
    }
    if (isContent()) return true;
    word.clear();
  }
  return isContent();
}

// ---------------------------------------------------------------------------

namespace {

// The shards of an index in a folder, in order.
std::string ShardName(std::size_t shard) { return "shard-" + std::to_string(shard); }

// The English stemmer with the stems it made kept: pages repeat their words,
// and stemming is a large part of what indexing costs. One a thread.
class RememberingStemmer : public Xapian::StemImplementation {
 public:
  std::string operator()(const std::string& word) override {
    if (const auto found = stems_.find(word); found != stems_.end()) return found->second;
    // Bounds the memory a package of many distinct words takes.
    if (stems_.size() >= kMostRemembered) stems_.clear();
    return stems_.emplace(word, stemmer_(word)).first->second;
  }
  std::string get_description() const override { return "remembering english"; }

 private:
  static constexpr std::size_t kMostRemembered = 1 << 18;
  Xapian::Stem stemmer_{"english"};
  std::unordered_map<std::string, std::string> stems_;
};

}  // namespace

// A shard's database and the generator that makes its terms.
struct IndexBuilder::ShardWriter {
  explicit ShardWriter(Xapian::WritableDatabase writable) : database(std::move(writable)) {
    // Xapian counts the references to a stemmer and deletes it with the last.
    generator.set_stemmer(Xapian::Stem(std::make_unique<RememberingStemmer>().release()));
    // Stems only, with their positions: half the terms of keeping every word
    // as written too, and indexing is what building an index costs. Stop
    // words are kept, so that a phrase may hold them.
    generator.set_stemming_strategy(Xapian::TermGenerator::STEM_ALL_Z);
  }

  // Adds `page`, written out every so often; its number in the shard.
  Xapian::docid Add(std::string_view innerPath, const PageText& page);

  Xapian::WritableDatabase database;
  Xapian::TermGenerator generator;
  std::size_t pending = 0;       // pages added since the last commit
  std::size_t pendingBytes = 0;  // and the bytes of their text
};

// The plain-text files as they come, kept apart: whether an HTML page stands
// for one is known only once every page is in.
struct IndexBuilder::TextWriter {
  std::mutex lock;
  std::unique_ptr<ShardWriter> writer;
  std::vector<std::pair<Xapian::docid, std::string>> added;  // and their stems
  std::unordered_set<std::string> htmlStems;                 // of the HTML pages
};

IndexBuilder::IndexBuilder(std::filesystem::path folder, std::size_t shards, TextPages textPages)
    : folder_(std::move(folder)),
      textPages_(textPages),
      shards_(std::clamp<std::size_t>(shards, 1, kMostShards)),
      text_(std::make_unique<TextWriter>()) {}

IndexBuilder::~IndexBuilder() = default;

std::unique_ptr<IndexBuilder> IndexBuilder::InFolder(const std::filesystem::path& folder,
                                                     std::size_t shards, std::string& error,
                                                     TextPages textPages) {
  std::error_code code;
  if (!std::filesystem::create_directory(folder, code)) {
    error = "cannot make '" + folder.string() +
            "': " + (code ? code.message() : std::string("it exists already"));
    return nullptr;
  }
  return std::unique_ptr<IndexBuilder>(new IndexBuilder(folder, shards, textPages));
}

std::unique_ptr<IndexBuilder> IndexBuilder::InMemory(std::size_t shards, TextPages textPages) {
  return std::unique_ptr<IndexBuilder>(new IndexBuilder({}, shards, textPages));
}

IndexBuilder::ShardWriter& IndexBuilder::Shard(std::size_t shard) {
  std::unique_ptr<ShardWriter>& writer = shards_.at(shard);
  if (writer) return *writer;
  writer = std::make_unique<ShardWriter>(
      folder_.empty()
          ? Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY)
          : Xapian::WritableDatabase((folder_ / ShardName(shard)).string(), kShardFlags));
  return *writer;
}

Xapian::docid IndexBuilder::ShardWriter::Add(std::string_view innerPath, const PageText& page) {
  Xapian::Document document;
  generator.set_document(document);
  generator.index_text(page.title, kTitleWeight);
  generator.increase_termpos();
  generator.index_text(page.body);
  std::string lower;
  ForEachWord(page.title, [&](std::size_t begin, std::size_t end) {
    // As the term generator does: a longer word is no term (Xapian refuses
    // the longest).
    if (end - begin > kLongestWord) return;
    LowerWord(std::string_view(page.title).substr(begin, end - begin), lower);
    document.add_boolean_term(kTitlePrefix + Stemmer()(lower));
  });
  document.add_value(kPathSlot, std::string(innerPath));
  document.add_value(kTitleSlot, page.title);
  if (!page.headings.empty()) document.add_value(kHeadingsSlot, page.headings);
  document.add_value(kQualitySlot, Xapian::sortable_serialise(QualityOf(page)));
  document.set_data(page.body);
  const Xapian::docid added = database.add_document(document);
  // Xapian gathers changes in trees that grow slower to add to with every
  // page: written out often, they stay small, and so does the memory that
  // building takes (half of what flushing five times as seldom holds, at
  // the same speed).
  pendingBytes += page.title.size() + page.body.size();
  if (++pending == kPagesPerFlush || pendingBytes >= kTextBytesPerFlush) {
    database.commit();
    pending = 0;
    pendingBytes = 0;
  }
  return added;
}

void IndexBuilder::Add(std::size_t shard, std::string_view innerPath, const PageText& page) {
  try {
    if (page.kind == PageKind::kPlainText) {
      AddText(innerPath, page);
      return;
    }
    ShardWriter& writer = Shard(shard);
    if (textPages_ == TextPages::kUnlessBesideHtml) {
      const std::lock_guard hold(text_->lock);
      text_->htmlStems.insert(TextStem(innerPath, false));
    }
    writer.Add(innerPath, page);
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

void IndexBuilder::NoteHtmlPage(std::string_view innerPath) {
  if (textPages_ != TextPages::kUnlessBesideHtml) return;
  const std::lock_guard hold(text_->lock);
  text_->htmlStems.insert(TextStem(innerPath, false));
}

bool IndexBuilder::KeepsText(std::string_view innerPath) const {
  if (textPages_ != TextPages::kUnlessBesideHtml) return true;
  const std::lock_guard hold(text_->lock);
  return !text_->htmlStems.contains(TextStem(innerPath, true));
}

void IndexBuilder::AddText(std::string_view innerPath, const PageText& page) {
  const std::lock_guard hold(text_->lock);
  std::string stem;
  if (textPages_ == TextPages::kUnlessBesideHtml) {
    stem = TextStem(innerPath, true);
    // Its page came first: it is never written.
    if (text_->htmlStems.contains(stem)) return;
  }
  if (!text_->writer) {
    text_->writer = std::make_unique<ShardWriter>(
        folder_.empty()
            ? Xapian::WritableDatabase(std::string(), Xapian::DB_BACKEND_INMEMORY)
            : Xapian::WritableDatabase((folder_ / kTextShardName).string(), kTextShardFlags));
  }
  const Xapian::docid added = text_->writer->Add(innerPath, page);
  if (textPages_ == TextPages::kUnlessBesideHtml) text_->added.emplace_back(added, std::move(stem));
}

void IndexBuilder::DropTextBesideHtml() {
  const std::lock_guard hold(text_->lock);
  if (!text_->writer) return;
  for (const auto& [document, stem] : text_->added) {
    if (text_->htmlStems.contains(stem)) text_->writer->database.delete_document(document);
  }
  text_->added.clear();
  text_->htmlStems.clear();
}

void IndexBuilder::CommitShard(std::size_t shard) {
  if (!shards_.at(shard)) return;
  try {
    shards_[shard]->database.commit();
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

bool IndexBuilder::Finish(std::string& error) {
  try {
    // The first shard always exists and holds the count, so that an index
    // of no pages still opens.
    Shard(0).database.set_metadata(kDamagedKey, std::to_string(damaged_.load()));
    DropTextBesideHtml();
    for (const std::unique_ptr<ShardWriter>& shard : shards_) {
      if (!shard) continue;
      shard->database.commit();
      shard->database.close();
    }
    if (text_->writer) {
      text_->writer->database.commit();
      text_->writer->database.close();
    }
    return CompactShards(error);
  } catch (const Xapian::Error& e) {
    error = e.get_description();
    return false;
  }
}

namespace {

// The bytes of the files in `folder`, none of which is a folder.
std::uintmax_t BytesIn(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code code;
  for (std::filesystem::directory_iterator it(folder, code), end; !code && it != end;
       it.increment(code)) {
    std::error_code sizeCode;
    const std::uintmax_t size = it->file_size(sizeCode);
    if (!sizeCode) bytes += size;
  }
  return bytes;
}

// The written shards shared out into `parts` of about as many bytes each,
// the first shard first in the first part: a search reads the metadata of
// its first database.
std::vector<std::vector<std::filesystem::path>> SharedOut(
    const std::vector<std::filesystem::path>& written, std::size_t parts) {
  std::vector<std::pair<std::uintmax_t, std::size_t>> sizes;  // and their place in `written`
  for (std::size_t i = 1; i < written.size(); ++i) sizes.emplace_back(BytesIn(written[i]), i);
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  std::vector<std::vector<std::filesystem::path>> shared(parts);
  std::vector<std::uintmax_t> bytes(parts, 0);
  shared[0].push_back(written[0]);
  bytes[0] = std::max<std::uintmax_t>(BytesIn(written[0]), 1);
  for (const auto& [size, i] : sizes) {
    const std::size_t lightest =
        static_cast<std::size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
    shared[lightest].push_back(written[i]);
    // Never left empty, whatever sizes could not be read.
    bytes[lightest] += std::max<std::uintmax_t>(size, 1);
  }
  return shared;
}

// Compacts the databases `part` into `into` and removes them; what went
// wrong, empty when nothing did.
std::string CompactPart(const std::vector<std::filesystem::path>& part,
                        const std::filesystem::path& into) {
  try {
    Xapian::Database together;
    for (const std::filesystem::path& database : part)
      together.add_database(Xapian::Database(database.string()));
    together.compact(into.string(), Xapian::Compactor::FULLER);
    together.close();
  } catch (const Xapian::Error& e) {
    return e.get_description();
  }
  for (const std::filesystem::path& database : part) {
    std::error_code code;
    if (std::filesystem::remove_all(database, code) == static_cast<std::uintmax_t>(-1) || code)
      return "cannot remove '" + database.string() + "': " + code.message();
  }
  return {};
}

std::filesystem::path CompactingName(std::size_t part) {
  return "compacting-" + std::to_string(part);
}

}  // namespace

bool IndexBuilder::CompactShards(std::string& error) {
  namespace fs = std::filesystem;
  std::vector<fs::path> written;
  for (std::size_t shard = 0; shard < shards_.size(); ++shard) {
    if (shards_[shard]) written.push_back(folder_ / ShardName(shard));
  }
  if (text_->writer) written.push_back(folder_ / kTextShardName);
  // Written shard by shard, an index is a third free blocks and holds the
  // text files taken out again: compacted, it is smaller, and a search reads
  // a few databases instead of one a shard. Compacting is single-threaded
  // and would be the last part of a build on one processor: the shards are
  // compacted in a few parts at once. The first part begins with the first
  // shard, whose metadata a search reads.
  const std::size_t parts =
      std::min(kMostCompactedParts,
               (written.size() + kShardsPerCompactedPart - 1) / kShardsPerCompactedPart);
  const std::vector<std::vector<fs::path>> shared = SharedOut(written, parts);
  std::vector<std::string> failures(parts);
  {
    std::vector<std::jthread> compacting;
    for (std::size_t part = 0; part < parts; ++part) {
      compacting.emplace_back([&, part] {
        failures[part] = CompactPart(shared[part], folder_ / CompactingName(part));
      });
    }
  }
  for (const std::string& failure : failures) {
    if (failure.empty()) continue;
    error = failure;
    return false;
  }
  std::error_code code;
  for (std::size_t part = 0; part < parts; ++part) {
    fs::rename(folder_ / CompactingName(part), folder_ / ShardName(part), code);
    if (code) {
      error = "cannot keep the compacted index: " + code.message();
      return false;
    }
  }
  return true;
}

std::unique_ptr<SearchIndex> IndexBuilder::FinishInMemory() {
  try {
    DropTextBesideHtml();
    auto combined = std::make_unique<Xapian::Database>();
    combined->add_database(Shard(0).database);
    for (std::size_t shard = 1; shard < shards_.size(); ++shard) {
      if (shards_[shard]) combined->add_database(shards_[shard]->database);
    }
    if (text_->writer) combined->add_database(text_->writer->database);
    return std::unique_ptr<SearchIndex>(new SearchIndex(std::move(combined), damaged_.load()));
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

// ---------------------------------------------------------------------------

SearchIndex::SearchIndex(std::unique_ptr<Xapian::Database> database, std::size_t damaged)
    : memory_(std::move(database)), damaged_(damaged) {}

SearchIndex::SearchIndex(std::unique_ptr<Xapian::Database> opened, std::vector<std::string> paths,
                         std::size_t damaged)
    : paths_(std::move(paths)), damaged_(damaged) {
  idle_.push_back(std::move(opened));
  idleParts += paths_.size();
}

SearchIndex::~SearchIndex() { idleParts -= idle_.size() * paths_.size(); }

namespace {

std::unique_ptr<Xapian::Database> OpenedTogether(const std::vector<std::string>& paths) {
  auto combined = std::make_unique<Xapian::Database>();
  for (const std::string& path : paths) combined->add_database(Xapian::Database(path));
  return combined;
}

}  // namespace

template <typename Use>
auto SearchIndex::WithDatabase(const Use& use) const {
  if (paths_.empty()) {
    const std::lock_guard hold(lock_);
    return use(*memory_);
  }
  std::unique_ptr<Xapian::Database> database;
  {
    const std::lock_guard hold(lock_);
    if (!idle_.empty()) {
      database = std::move(idle_.back());
      idle_.pop_back();
      idleParts -= paths_.size();
    }
  }
  if (!database) database = OpenedTogether(paths_);
  // Kept for the next search, however this one ends, while the process
  // keeps few enough: each holds descriptors.
  struct GiveBack {
    const SearchIndex& index;
    std::unique_ptr<Xapian::Database>& database;
    ~GiveBack() {
      if (idleParts.load() + index.paths_.size() > kMostIdleParts) return;
      const std::lock_guard hold(index.lock_);
      index.idle_.push_back(std::move(database));
      idleParts += index.paths_.size();
    }
  } giveBack{*this, database};
  return use(*database);
}

std::unique_ptr<SearchIndex> SearchIndex::OpenFolder(const std::filesystem::path& folder,
                                                     std::string& error) {
  try {
    std::vector<std::string> paths;
    // Shards are numbered from 0; one may be missing where no page came.
    for (std::size_t shard = 0; shard < kMostShards; ++shard) {
      const std::filesystem::path path = folder / ShardName(shard);
      std::error_code code;
      if (std::filesystem::is_directory(path, code)) paths.push_back(path.string());
    }
    std::error_code code;
    if (std::filesystem::is_directory(folder / kTextShardName, code))
      paths.push_back((folder / kTextShardName).string());
    if (paths.empty()) {
      error = "no index in '" + folder.string() + "'";
      return nullptr;
    }
    std::unique_ptr<Xapian::Database> combined = OpenedTogether(paths);
    const std::string damaged = combined->get_metadata(kDamagedKey);
    const std::size_t count = damaged.empty() ? 0 : std::stoull(damaged);
    return std::unique_ptr<SearchIndex>(
        new SearchIndex(std::move(combined), std::move(paths), count));
  } catch (const Xapian::Error& e) {
    error = e.get_description();
  } catch (const std::exception&) {
    error = "the index's page count is damaged";
  }
  return nullptr;
}

std::size_t SearchIndex::Pages() const {
  return WithDatabase(
      [](const Xapian::Database& database) -> std::size_t { return database.get_doccount(); });
}

std::vector<TitledPage> SearchIndex::Titles() const {
  std::vector<TitledPage> pages;
  try {
    WithDatabase([&](const Xapian::Database& database) {
      for (Xapian::PostingIterator it = database.postlist_begin("");
           it != database.postlist_end(""); ++it) {
        const Xapian::Document document = database.get_document(*it);
        std::string title = document.get_value(kTitleSlot);
        if (title.empty()) continue;
        pages.push_back({document.get_value(kPathSlot), std::move(title)});
      }
    });
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
  return pages;
}

namespace {

// The affix of `level` words of each of `titles` titles, `affixOf(title,
// level)` (empty where a title has no more words than that); the one more
// than half the titles hold, empty when none is.
template <class AffixOf>
std::string_view MajorityAffix(std::size_t titles, std::size_t level, const AffixOf& affixOf) {
  std::vector<std::string_view> affixes;
  affixes.reserve(titles);
  for (std::size_t title = 0; title < titles; ++title) affixes.push_back(affixOf(title, level));
  // One pass finds the only affix that may be held by more than half, a
  // second counts it.
  std::string_view candidate;
  std::size_t lead = 0;
  for (const std::string_view affix : affixes) {
    if (lead == 0) candidate = affix;
    if (affix == candidate) {
      ++lead;
    } else {
      --lead;
    }
  }
  if (candidate.empty()) return {};
  const auto holding =
      static_cast<std::size_t>(std::count(affixes.begin(), affixes.end(), candidate));
  return holding * 2 > titles ? candidate : std::string_view();
}

// The longest affix more than half the titles hold: one that does of a
// level of words means one does of every level below it.
template <class AffixOf>
std::string LongestMajorityAffix(std::size_t titles, const AffixOf& affixOf) {
  std::string_view longest;
  for (std::size_t level = 1; level <= kMostAffixWords; ++level) {
    const std::string_view affix = MajorityAffix(titles, level, affixOf);
    if (affix.empty()) break;
    longest = affix;
  }
  return std::string(longest);
}

// Where each word of `title` begins and ends.
std::vector<Span> WordSpans(std::string_view title) {
  std::vector<Span> spans;
  ForEachWord(title, [&](std::size_t begin, std::size_t end) { spans.push_back({begin, end}); });
  return spans;
}

}  // namespace

TitleAffixes CommonTitleAffixes(const std::vector<std::string>& titles) {
  TitleAffixes affixes;
  if (titles.size() < kLeastTitlesForAffixes) return affixes;
  std::vector<std::vector<Span>> words;
  words.reserve(titles.size());
  for (const std::string& title : titles) words.push_back(WordSpans(title));
  // The last `level` words and what comes before them down to the end of
  // the word before (the " - " of "a - Site"), when a word is left; the
  // first ones and what follows them up to the next word.
  affixes.suffix = LongestMajorityAffix(titles.size(), [&](std::size_t title, std::size_t level) {
    const std::vector<Span>& spans = words[title];
    if (spans.size() <= level) return std::string_view();
    return std::string_view(titles[title]).substr(spans[spans.size() - level - 1].end);
  });
  affixes.prefix = LongestMajorityAffix(titles.size(), [&](std::size_t title, std::size_t level) {
    const std::vector<Span>& spans = words[title];
    if (spans.size() <= level) return std::string_view();
    return std::string_view(titles[title]).substr(0, spans[level].begin);
  });
  return affixes;
}

const TitleAffixes& SearchIndex::AffixesOf(const Xapian::Database& database) const {
  std::call_once(affixesFound_, [&] {
    // Titles spread evenly over the index stand for all of them: what most
    // share, a few thousand share as well, and a large index is read fast.
    const Xapian::docid step =
        std::max<Xapian::docid>(1, database.get_lastdocid() / kTitlesSampled);
    std::vector<std::string> titles;
    Xapian::ValueIterator it = database.valuestream_begin(kTitleSlot);
    while (it != database.valuestream_end(kTitleSlot)) {
      if (!(*it).empty()) titles.push_back(*it);
      it.skip_to(it.get_docid() + step);
    }
    affixes_ = CommonTitleAffixes(titles);
  });
  return affixes_;
}

std::vector<SnippetPiece> SnippetPieces(std::string_view snippet) {
  static constexpr std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::vector<SnippetPiece> pieces;
  const auto text = [&]() -> std::string& {
    if (pieces.empty() || pieces.back().kind != SnippetPiece::kText)
      pieces.push_back({SnippetPiece::kText, {}});
    return pieces.back().text;
  };
  while (!snippet.empty()) {
    if (snippet.starts_with("<b>")) {
      pieces.push_back({SnippetPiece::kOpenMark, {}});
      snippet.remove_prefix(3);
      continue;
    }
    if (snippet.starts_with("</b>")) {
      pieces.push_back({SnippetPiece::kCloseMark, {}});
      snippet.remove_prefix(4);
      continue;
    }
    const auto* escape = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                      [&](const auto& e) { return snippet.starts_with(e.first); });
    if (escape != std::end(kEscapes)) {
      text() += escape->second;
      snippet.remove_prefix(escape->first.size());
      continue;
    }
    text().push_back(snippet.front());
    snippet.remove_prefix(1);
  }
  return pieces;
}

std::string LowerCase(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (Xapian::Utf8Iterator it(text.data(), text.size()); it != Xapian::Utf8Iterator(); ++it) {
    Xapian::Unicode::append_utf8(lower, Xapian::Unicode::tolower(*it));
  }
  return lower;
}

std::vector<Hit> SearchIndex::Search(std::string_view query, std::size_t limit,
                                     std::chrono::milliseconds timeLimit) const {
  return Find(query, {.limit = limit, .timeLimit = timeLimit}).hits;
}

Results SearchIndex::Find(std::string_view query, const FindOptions& options) const {
  if (options.limit == 0 || !HasContentWord(query)) return {};
  try {
    return WithDatabase(
        [&](const Xapian::Database& database) { return Match(database, query, options); });
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

namespace {

// A page the text ranks among the best, or whose title holds every word.
// The weighing of Xapian's BM25 (its default parameters), from counts that
// may be those of several indexes.
constexpr double kBm25K1 = 1.0;
constexpr double kBm25B = 0.5;
constexpr double kBm25MinNormalLength = 0.5;

// How much a term found in a page weighs, for how rare it is.
double TermWeight(double pages, double holding) {
  double rarity = (pages - holding + 0.5) / (holding + 0.5);
  // As Xapian does: a term in most pages still weighs a little.
  if (rarity < 2.0) rarity = rarity * 0.5 + 1.0;
  return std::log(rarity);
}

// The terms a query matches pages by, each once.
std::vector<std::string> TermsOf(const Xapian::Query& query) {
  std::vector<std::string> terms(query.get_unique_terms_begin(), query.get_unique_terms_end());
  return terms;
}

struct Candidate {
  Xapian::docid document = 0;
  double weight = 0.0;    // of its text
  std::size_t order = 0;  // in the text's ranking
  double length = 0.0;    // its words
  double score = 0.0;
};

// The pages whose title holds every wanted word (and that match the query).
Xapian::Query TitleQuery(const Xapian::Query& parsed, const std::vector<WantedWord>& wanted) {
  std::vector<Xapian::Query> words;
  for (const WantedWord& word : wanted) {
    words.push_back(word.prefix
                        ? Xapian::Query(Xapian::Query::OP_WILDCARD, kTitlePrefix + word.stem)
                        : Xapian::Query(kTitlePrefix + word.stem));
  }
  return Xapian::Query(Xapian::Query::OP_FILTER, parsed,
                       Xapian::Query(Xapian::Query::OP_AND, words.begin(), words.end()));
}

// The words of `text`, in lower case and stemmed, in order: what a title is
// compared with a query by.
std::vector<std::string> StemmedWords(std::string_view text) {
  std::vector<std::string> words;
  std::string lower;
  ForEachWord(text, [&](std::size_t begin, std::size_t end) {
    if (end - begin > kLongestWord) return;
    const std::string word(text.substr(begin, end - begin));
    if (IsOperator(word)) return;
    LowerWord(word, lower);
    words.push_back(Stemmer()(lower));
  });
  return words;
}

std::size_t WordsIn(std::string_view text) {
  std::size_t words = 0;
  ForEachWord(text, [&](std::size_t, std::size_t) { ++words; });
  return words;
}

// `title` without the affixes most titles of its package share; the whole
// title when nothing else would be left.
std::string_view WithoutAffixes(std::string_view title, const TitleAffixes& affixes) {
  std::string_view bare = title;
  if (!affixes.suffix.empty() && bare.size() > affixes.suffix.size() &&
      bare.ends_with(affixes.suffix))
    bare.remove_suffix(affixes.suffix.size());
  if (!affixes.prefix.empty() && bare.size() > affixes.prefix.size() &&
      bare.starts_with(affixes.prefix))
    bare.remove_prefix(affixes.prefix.size());
  return WordsIn(bare) == 0 ? title : bare;
}

// Whether the blanks and marks between two words part a title ("name — what
// it is", "Section | Site", "Class: Name"), as the "::" of "a::b" or the
// blank of "two words" do not.
bool PartsTitle(std::string_view between) {
  constexpr std::string_view kDashes[] = {"\xE2\x80\x94", "\xE2\x80\x93", "\xC2\xB7"};
  if (between.find(' ') == std::string_view::npos) return false;
  if (between.find_first_of("-|:/") != std::string_view::npos) return true;
  return std::any_of(std::begin(kDashes), std::end(kDashes),
                     [&](std::string_view dash) { return between.find(dash) != between.npos; });
}

// The parts of `title`, as PartsTitle tells them apart.
std::vector<std::string_view> TitleParts(std::string_view title) {
  std::vector<std::string_view> parts;
  std::size_t partBegin = std::string_view::npos, lastEnd = 0;
  ForEachWord(title, [&](std::size_t begin, std::size_t end) {
    if (partBegin == std::string_view::npos) {
      partBegin = begin;
    } else if (PartsTitle(title.substr(lastEnd, begin - lastEnd))) {
      parts.push_back(title.substr(partBegin, lastEnd - partBegin));
      partBegin = begin;
    }
    lastEnd = end;
  });
  if (partBegin != std::string_view::npos)
    parts.push_back(title.substr(partBegin, lastEnd - partBegin));
  return parts;
}

// How near a title that holds every wanted word is to the query: whether it
// (or a part of it) is the query, and else the share of its words (those of
// its shortest part that holds them all) that the query's are.
struct Closeness {
  bool named = false;
  double share = 0.0;
};

Closeness ClosenessOf(std::string_view title, const TitleAffixes& affixes,
                      const std::vector<WantedWord>& wanted,
                      const std::vector<std::string>& queryWords) {
  Closeness closeness;
  const auto consider = [&](std::string_view part) {
    if (WantedIn(part, wanted) < wanted.size()) return;
    const std::size_t words = WordsIn(part);
    if (words == queryWords.size() && StemmedWords(part) == queryWords) closeness.named = true;
    const double share =
        static_cast<double>(wanted.size()) / static_cast<double>(std::max<std::size_t>(1, words));
    closeness.share = std::max(closeness.share, std::min(share, 1.0));
  };
  // The title as it is too: an affix may hold a word of the query.
  for (const std::string_view form : {title, WithoutAffixes(title, affixes)}) {
    consider(form);
    for (const std::string_view part : TitleParts(form)) consider(part);
  }
  return closeness;
}

// What the score of a page is weighed by besides its own document.
struct Scoring {
  const std::vector<WantedWord>& wanted;
  std::vector<std::string> queryWords;
  const TitleAffixes& affixes;
  double pages = 0.0;   // in the page's own index
  double length = 0.0;  // words in all of them
};

// Whether a page of `length` words holds the text of the other pages of its
// index, as a page of every page in one does.
bool IsAllInOne(double length, const Scoring& scoring) {
  return scoring.pages >= kLeastPagesForAllInOne &&
         length >= kAllInOneShareOfTheOthers * (scoring.length - length);
}

// The score of a page from the weight of its text and what its title,
// headings, kind and length say (see Hit::score).
double ScoreOf(const Candidate& page, const Xapian::Document& document, const Scoring& scoring) {
  const std::vector<WantedWord>& wanted = scoring.wanted;
  const std::string quality = document.get_value(kQualitySlot);
  double weight = page.weight * (quality.empty() ? 1.0 : Xapian::sortable_unserialise(quality));
  if (IsAllInOne(page.length, scoring)) weight *= kAllInOneQuality;
  const std::string title = document.get_value(kTitleSlot);
  const std::size_t inTitle = WantedIn(title, wanted);
  const std::size_t inHeadings = WantedIn(document.get_value(kHeadingsSlot), wanted);
  const double share = 1.0 / static_cast<double>(std::max<std::size_t>(1, wanted.size()));
  weight *= 1.0 + kTitleBoost * share * static_cast<double>(inTitle) +
            kHeadingsBoost * share * static_cast<double>(inHeadings);
  const bool wholeTitle = !wanted.empty() && inTitle == wanted.size();
  if (!wholeTitle) return weight / (weight + kHalfScore);
  const Closeness closeness = ClosenessOf(title, scoring.affixes, wanted, scoring.queryWords);
  weight *= 1.0 + kClosenessBoost * closeness.share;
  const double within = (kNamedScore - 1.0) * weight / (weight + kHalfScore);
  return (closeness.named ? kNamedScore : 1.0) + within;
}

}  // namespace

void WordCounts::Add(const WordCounts& other) {
  pages += other.pages;
  length += other.length;
  for (const auto& [term, count] : other.holding) holding[term] += count;
}

namespace {

WordCounts CountsOf(const Xapian::Database& database, const Xapian::Query& parsed) {
  WordCounts counts;
  counts.pages = database.get_doccount();
  counts.length = static_cast<double>(database.get_total_length());
  for (const std::string& term : TermsOf(parsed))
    counts.holding[term] = database.get_termfreq(term);
  return counts;
}

// The weights of `candidates` by the counts given: each term's weight for
// how often it is in the page, against how long the page is.
void Reweigh(const Xapian::Database& database, const Xapian::Query& parsed,
             const WordCounts& counts, std::vector<Candidate>& candidates) {
  const double averageLength = counts.pages > 0.0 ? counts.length / counts.pages : 1.0;
  std::vector<Candidate*> byNumber;
  for (Candidate& candidate : candidates) {
    candidate.weight = 0.0;
    byNumber.push_back(&candidate);
  }
  std::sort(byNumber.begin(), byNumber.end(),
            [](const Candidate* a, const Candidate* b) { return a->document < b->document; });
  std::vector<double> normal(byNumber.size());
  for (std::size_t i = 0; i < byNumber.size(); ++i) {
    const double length = static_cast<double>(database.get_doclength(byNumber[i]->document));
    byNumber[i]->length = length;
    normal[i] = kBm25K1 * ((1.0 - kBm25B) + kBm25B * std::max(length / std::max(averageLength, 1.0),
                                                              kBm25MinNormalLength));
  }
  for (const std::string& term : TermsOf(parsed)) {
    const auto held = counts.holding.find(term);
    if (held == counts.holding.end() || held->second <= 0.0) continue;
    const double weight = TermWeight(counts.pages, held->second);
    Xapian::PostingIterator it = database.postlist_begin(term);
    const Xapian::PostingIterator end = database.postlist_end(term);
    for (std::size_t i = 0; i < byNumber.size() && it != end; ++i) {
      it.skip_to(byNumber[i]->document);
      if (it == end) break;
      if (*it != byNumber[i]->document) continue;
      const double wdf = it.get_wdf();
      byNumber[i]->weight += weight * wdf * (kBm25K1 + 1.0) / (normal[i] + wdf);
    }
  }
}

}  // namespace

WordCounts SearchIndex::Counts(std::string_view query, bool partialLastWord) const {
  if (!HasContentWord(query)) return {};
  try {
    return WithDatabase([&](const Xapian::Database& database) {
      return CountsOf(database, ParsedQuery(query, database, partialLastWord));
    });
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

Results SearchIndex::Match(const Xapian::Database& database, std::string_view query,
                           const FindOptions& options) const {
  Results results;
  const Xapian::Query parsed = ParsedQuery(query, database, options.partialLastWord);
  if (parsed.empty()) return results;
  const std::vector<WantedWord> wanted = WantedWords(query, options.partialLastWord);
  const std::size_t depth = std::min<std::size_t>(options.start + options.limit, 100000);
  const auto ranked = static_cast<Xapian::doccount>(depth + kRerankedBeyond);
  const double seconds = std::chrono::duration<double>(options.timeLimit).count();

  Xapian::Enquire enquire(database);
  enquire.set_query(parsed);
  enquire.set_time_limit(seconds);
  const Xapian::MSet matches = enquire.get_mset(0, ranked);
  results.total = matches.get_matches_estimated();
  std::vector<Candidate> candidates;
  std::unordered_set<Xapian::docid> seen;
  for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it) {
    candidates.push_back({*it, it.get_weight(), candidates.size()});
    seen.insert(*it);
  }
  if (!wanted.empty()) {
    // However far down its text ranks it, such a page comes first.
    enquire.set_query(TitleQuery(parsed, wanted));
    const Xapian::MSet titled = enquire.get_mset(0, ranked);
    for (Xapian::MSetIterator it = titled.begin(); it != titled.end(); ++it) {
      if (seen.insert(*it).second) candidates.push_back({*it, it.get_weight(), candidates.size()});
    }
  }
  // Weighed again by the counts of every index searched: a word's weight
  // depends on how rare it is in the pages, and a package of a few pages
  // alone would weigh every word little.
  if (options.counts != nullptr) {
    Reweigh(database, parsed, *options.counts, candidates);
  } else {
    Reweigh(database, parsed, CountsOf(database, parsed), candidates);
  }
  // A page's length is weighed against its own package's, whatever counts
  // its words are weighed by.
  const Scoring scoring{wanted, StemmedWords(query), AffixesOf(database),
                        static_cast<double>(database.get_doccount()),
                        static_cast<double>(database.get_total_length())};
  std::vector<Xapian::Document> documents;
  for (Candidate& candidate : candidates) {
    documents.push_back(database.get_document(candidate.document));
    candidate.score = ScoreOf(candidate, documents.back(), scoring);
  }
  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].score > candidates[b].score;
  });
  results.total = std::max(results.total, candidates.size());
  for (std::size_t i = options.start; i < std::min(depth, order.size()); ++i) {
    const Xapian::Document& document = documents[order[i]];
    Hit& hit = results.hits.emplace_back();
    hit.path = document.get_value(kPathSlot);
    hit.title = document.get_value(kTitleSlot);
    hit.score = candidates[order[i]].score;
    hit.document = candidates[order[i]].document;
    if (options.snippets) hit.snippet = SnippetOf(document.get_data(), wanted);
  }
  return results;
}

void SearchIndex::Snippets(std::string_view query, std::vector<Hit>& hits,
                           bool partialLastWord) const {
  const std::vector<WantedWord> wanted = WantedWords(query, partialLastWord);
  try {
    WithDatabase([&](const Xapian::Database& database) {
      for (Hit& hit : hits) {
        if (hit.snippet.empty() && hit.document != 0)
          hit.snippet = SnippetOf(database.get_document(hit.document).get_data(), wanted);
      }
    });
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

std::optional<TitledPage> SearchIndex::RandomPage(std::uint64_t seed) const {
  try {
    return WithDatabase([&](const Xapian::Database& database) -> std::optional<TitledPage> {
      const Xapian::docid last = database.get_lastdocid();
      if (database.get_doccount() == 0 || last == 0) return std::nullopt;
      std::optional<TitledPage> untitled;
      // A few tries for a page with a title; the first page after a number
      // drawn at random, the first page of all past the last.
      for (int attempt = 0; attempt < 8; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        Xapian::PostingIterator it = database.postlist_begin("");
        it.skip_to(static_cast<Xapian::docid>(1 + (seed >> 33) % last));
        if (it == database.postlist_end("")) it = database.postlist_begin("");
        const Xapian::Document document = database.get_document(*it);
        TitledPage page{document.get_value(kPathSlot), document.get_value(kTitleSlot)};
        if (!page.title.empty()) return page;
        if (!untitled) untitled = std::move(page);
      }
      return untitled;
    });
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

}  // namespace search
