#include "search/search_index.h"

#include <xapian.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>

namespace search {
namespace {

// Value slots of a page's document; its data is the page's text, from which
// snippets are cut.
constexpr Xapian::valueno kPathSlot = 0;
constexpr Xapian::valueno kTitleSlot = 1;
constexpr const char* kDamagedKey = "damaged";
// Title words count for this many body words.
constexpr Xapian::termcount kTitleWeight = 5;
constexpr std::size_t kSnippetLength = 240;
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
// More shards than this are never made (nor looked for).
constexpr std::size_t kMostShards = 64;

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

Xapian::Query ParsedQuery(std::string_view text, const Xapian::Database& database) {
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

  Xapian::WritableDatabase database;
  Xapian::TermGenerator generator;
  std::size_t pending = 0;       // pages added since the last commit
  std::size_t pendingBytes = 0;  // and the bytes of their text
};

IndexBuilder::IndexBuilder(std::filesystem::path folder, std::size_t shards)
    : folder_(std::move(folder)), shards_(std::clamp<std::size_t>(shards, 1, kMostShards)) {}

IndexBuilder::~IndexBuilder() = default;

std::unique_ptr<IndexBuilder> IndexBuilder::InFolder(const std::filesystem::path& folder,
                                                     std::size_t shards, std::string& error) {
  std::error_code code;
  if (!std::filesystem::create_directory(folder, code)) {
    error = "cannot make '" + folder.string() +
            "': " + (code ? code.message() : std::string("it exists already"));
    return nullptr;
  }
  return std::unique_ptr<IndexBuilder>(new IndexBuilder(folder, shards));
}

std::unique_ptr<IndexBuilder> IndexBuilder::InMemory(std::size_t shards) {
  return std::unique_ptr<IndexBuilder>(new IndexBuilder({}, shards));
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

void IndexBuilder::Add(std::size_t shard, std::string_view innerPath, const PageText& page) {
  try {
    ShardWriter& writer = Shard(shard);
    Xapian::TermGenerator& generator = writer.generator;
    Xapian::Document document;
    generator.set_document(document);
    generator.index_text(page.title, kTitleWeight);
    generator.increase_termpos();
    generator.index_text(page.body);
    document.add_value(kPathSlot, std::string(innerPath));
    document.add_value(kTitleSlot, page.title);
    document.set_data(page.body);
    writer.database.add_document(document);
    // Xapian gathers changes in trees that grow slower to add to with every
    // page: written out often, they stay small, and so does the memory that
    // building takes (half of what flushing five times as seldom holds, at
    // the same speed).
    writer.pendingBytes += page.title.size() + page.body.size();
    if (++writer.pending == kPagesPerFlush || writer.pendingBytes >= kTextBytesPerFlush) {
      writer.database.commit();
      writer.pending = 0;
      writer.pendingBytes = 0;
    }
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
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
    for (const std::unique_ptr<ShardWriter>& shard : shards_) {
      if (!shard) continue;
      shard->database.commit();
      shard->database.close();
    }
    return true;
  } catch (const Xapian::Error& e) {
    error = e.get_description();
    return false;
  }
}

std::unique_ptr<SearchIndex> IndexBuilder::FinishInMemory() {
  try {
    auto combined = std::make_unique<Xapian::Database>();
    combined->add_database(Shard(0).database);
    for (std::size_t shard = 1; shard < shards_.size(); ++shard) {
      if (shards_[shard]) combined->add_database(shards_[shard]->database);
    }
    return std::unique_ptr<SearchIndex>(new SearchIndex(std::move(combined), damaged_.load()));
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

// ---------------------------------------------------------------------------

SearchIndex::SearchIndex(std::unique_ptr<Xapian::Database> database, std::size_t damaged)
    : database_(std::move(database)), damaged_(damaged) {}

SearchIndex::~SearchIndex() = default;

std::unique_ptr<SearchIndex> SearchIndex::OpenFolder(const std::filesystem::path& folder,
                                                     std::string& error) {
  try {
    auto combined = std::make_unique<Xapian::Database>();
    // Shards are numbered from 0; one may be missing where no page came.
    std::size_t found = 0;
    for (std::size_t shard = 0; shard < kMostShards; ++shard) {
      const std::filesystem::path path = folder / ShardName(shard);
      std::error_code code;
      if (!std::filesystem::is_directory(path, code)) continue;
      combined->add_database(Xapian::Database(path.string()));
      ++found;
    }
    if (found == 0) {
      error = "no index in '" + folder.string() + "'";
      return nullptr;
    }
    const std::string damaged = combined->get_metadata(kDamagedKey);
    const std::size_t count = damaged.empty() ? 0 : std::stoull(damaged);
    return std::unique_ptr<SearchIndex>(new SearchIndex(std::move(combined), count));
  } catch (const Xapian::Error& e) {
    error = e.get_description();
  } catch (const std::exception&) {
    error = "the index's page count is damaged";
  }
  return nullptr;
}

std::size_t SearchIndex::Pages() const {
  const std::lock_guard hold(lock_);
  return database_->get_doccount();
}

std::vector<TitledPage> SearchIndex::Titles() const {
  std::vector<TitledPage> pages;
  const std::lock_guard hold(lock_);
  try {
    for (Xapian::PostingIterator it = database_->postlist_begin("");
         it != database_->postlist_end(""); ++it) {
      const Xapian::Document document = database_->get_document(*it);
      std::string title = document.get_value(kTitleSlot);
      if (title.empty()) continue;
      pages.push_back({document.get_value(kPathSlot), std::move(title)});
    }
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
  return pages;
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
  if (limit == 0 || !HasContentWord(query)) return {};
  const std::lock_guard hold(lock_);
  try {
    return Match(query, limit, timeLimit);
  } catch (const Xapian::Error& e) {
    throw std::runtime_error(e.get_description());
  }
}

std::vector<Hit> SearchIndex::Match(std::string_view query, std::size_t limit,
                                    std::chrono::milliseconds timeLimit) const {
  std::vector<Hit> hits;
  const Xapian::Query parsed = ParsedQuery(query, *database_);
  if (parsed.empty()) return hits;
  Xapian::Enquire enquire(*database_);
  enquire.set_query(parsed);
  enquire.set_time_limit(std::chrono::duration<double>(timeLimit).count());
  const Xapian::MSet matches =
      enquire.get_mset(0, static_cast<Xapian::doccount>(std::min<std::size_t>(limit, 100000)));
  for (Xapian::MSetIterator it = matches.begin(); it != matches.end(); ++it) {
    const Xapian::Document document = it.get_document();
    Hit& hit = hits.emplace_back();
    hit.path = document.get_value(kPathSlot);
    hit.title = document.get_value(kTitleSlot);
    hit.snippet = matches.snippet(document.get_data(), kSnippetLength, Stemmer(),
                                  Xapian::MSet::SNIPPET_BACKGROUND_MODEL, "<b>", "</b>", "...");
    hit.score = it.get_weight();
  }
  return hits;
}

}  // namespace search
