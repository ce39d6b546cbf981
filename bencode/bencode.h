// Bencoding: the in-memory value (BencEntity), the iterative decoder and the emitter.
//
// Contract:
// - A BencEntity owns its payload; moving transfers it and leaves the source None.
//   Copies are explicit (Clone). Destruction, decoding, encoding and cloning are
//   iterative, so hostile nesting cannot exhaust the call stack.
// - Decoding never throws for bad input: it returns null. A failed decode may leave a
//   partial value in the target; the caller clears it. Allocation failures propagate.
// - Readers return null or the given default on absence or kind mismatch; never throw.
// - Dictionary keys sort by unsigned bytewise comparison, a prefix before its
//   extensions; iteration and encoding follow that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace libcommunicator {

enum class BencKind : uint8_t {
  None = 0,
  Int32 = 1,
  Int64 = 2,
  Bytes = 3,
  List = 4,
  Dict = 5,
  GeneratedList = 6,
  IntText = 8,
};

// An owned byte string: the bytes followed by one NUL that is not part of the string.
using BencBytes = std::vector<uint8_t>;

class BencEntity;

// Orders dictionary keys (stored with their trailing NUL) by their bytes without it.
struct BencKeyLess {
  using is_transparent = void;
  static std::string_view View(const BencBytes& key) {
    return {reinterpret_cast<const char*>(key.data()), key.empty() ? 0 : key.size() - 1};
  }
  static int Compare(std::string_view a, std::string_view b);
  bool operator()(const BencBytes& a, const BencBytes& b) const { return Compare(View(a), View(b)) < 0; }
  bool operator()(const BencBytes& a, std::string_view b) const { return Compare(View(a), b) < 0; }
  bool operator()(std::string_view a, const BencBytes& b) const { return Compare(a, View(b)) < 0; }
};

using BencList = std::vector<BencEntity>;
using BencDict = std::map<BencBytes, BencEntity, BencKeyLess>;

// Fills `out` with element `index` of a generated list.
using BencProducer = void (*)(void* context, size_t index, BencEntity& out);

class BencEntity {
 public:
  // Allocation policy consulted by the decoder while it builds values.
  class AllocRegime {
   public:
    virtual ~AllocRegime() = default;
    virtual BencBytes* CopyKey(const uint8_t* bytes, size_t length) = 0;
    virtual BencBytes* CopyIntText(const uint8_t* bytes, size_t length) = 0;
    virtual BencBytes* CopyString(const uint8_t* bytes, size_t length) = 0;
    virtual bool KeepIntegersAsText() const { return false; }
  };

  // Each copy is a fresh heap vector holding the bytes plus a terminating NUL.
  class AllocateMemRegime : public AllocRegime {
   public:
    BencBytes* CopyKey(const uint8_t* bytes, size_t length) override;
    BencBytes* CopyIntText(const uint8_t* bytes, size_t length) override;
    BencBytes* CopyString(const uint8_t* bytes, size_t length) override;
  };

  BencEntity() = default;
  BencEntity(BencEntity&& other) noexcept;
  BencEntity& operator=(BencEntity&& other) noexcept;
  BencEntity(const BencEntity&) = delete;
  BencEntity& operator=(const BencEntity&) = delete;
  ~BencEntity() { Clear(); }

  // Frees the payload (iteratively) and makes the entity None.
  void Clear();
  // As Clear, but overwrites every byte string and key with zeros first.
  void Wipe();
  // A deep copy (a generated list is copied as a plain list of its elements).
  BencEntity Clone() const;

  BencKind Kind() const { return kind_; }
  bool IsInt() const { return kind_ == BencKind::Int32 || kind_ == BencKind::Int64; }
  bool IsBytes() const { return kind_ == BencKind::Bytes; }
  bool IsList() const { return kind_ == BencKind::List || kind_ == BencKind::GeneratedList; }
  bool IsDict() const { return kind_ == BencKind::Dict; }

  // Make-empty operations: clear, then become an empty container of that kind.
  BencEntity& MakeEmptyDict();
  BencEntity& MakeEmptyList();
  // A list whose `count` elements come from `producer` one at a time.
  BencEntity& MakeGeneratedList(size_t count, BencProducer producer, void* context);

  // Value setters (clear first).
  BencEntity& SetInt(int32_t value);    // Int32
  BencEntity& SetInt64(int64_t value);  // Int64
  BencEntity& SetBytes(const void* bytes, size_t length);
  BencEntity& SetBytes(std::string_view bytes) { return SetBytes(bytes.data(), bytes.size()); }
  BencEntity& SetIntText(std::string_view text);

  // Value readers of this entity.
  int64_t GetInt(int64_t fallback = 0) const;  // Int32 or Int64
  // The string bytes (static empty string when empty), or null when not Bytes.
  const uint8_t* GetBytes(size_t* out_length) const;
  // The string bytes as a view; empty when not Bytes.
  std::string_view GetView() const;

  // Dictionary readers.
  const BencEntity* Find(std::string_view key) const;
  BencEntity* Find(std::string_view key);
  const BencEntity* FindDict(std::string_view key) const;
  BencEntity* FindDict(std::string_view key);
  const BencEntity* FindList(std::string_view key) const;
  BencEntity* FindList(std::string_view key);
  int32_t FindInt(std::string_view key, int32_t fallback) const;    // low 32 bits
  int64_t FindInt64(std::string_view key, int64_t fallback) const;  // all 64 bits
  const uint8_t* FindBytes(std::string_view key, size_t* out_length) const;
  // Only a non-empty string of exactly `length` bytes.
  const uint8_t* FindBytesExact(std::string_view key, size_t length) const;
  // The dictionary itself (for iteration in key order); null when not a dictionary.
  const BencDict* GetDict() const { return kind_ == BencKind::Dict ? payload_.dict : nullptr; }
  BencDict* GetDict() { return kind_ == BencKind::Dict ? payload_.dict : nullptr; }

  // The elements of a plain list; null otherwise (also for a generated list).
  const BencList* GetList() const { return kind_ == BencKind::List ? payload_.list : nullptr; }
  BencList* GetList() { return kind_ == BencKind::List ? payload_.list : nullptr; }

  // List readers (a generated list runs its producer for the asked element).
  size_t Count() const;
  const BencEntity* At(size_t index) const;
  BencEntity* At(size_t index);
  const BencEntity* AtDict(size_t index) const;
  const BencEntity* AtList(size_t index) const;
  int32_t AtInt(size_t index, int32_t fallback) const;  // low 32 bits
  int64_t AtInt64(size_t index, int64_t fallback) const;
  const uint8_t* AtBytes(size_t index, size_t* out_length) const;

  // Dictionary builders; null when this is not a dictionary. An existing key keeps
  // its value: the offered one is discarded and the existing one returned.
  BencEntity* Insert(std::string_view key, BencEntity&& entity);
  BencEntity* InsertInt(std::string_view key, int32_t value);    // Int32
  BencEntity* InsertInt64(std::string_view key, int64_t value);  // Int64
  // length -1: up to the first NUL byte.
  BencEntity* InsertBytes(std::string_view key, const void* bytes, ptrdiff_t length);
  BencEntity* InsertBytes(std::string_view key, std::string_view bytes);
  BencEntity* InsertEmptyList(std::string_view key);
  BencEntity* InsertEmptyDict(std::string_view key);

  // List builders; null when this is not a plain list.
  BencEntity* Append(BencEntity&& entity);
  BencEntity* AppendInt(int32_t value);                          // Int32
  BencEntity* AppendInt64(int64_t value);                        // Int64
  BencEntity* AppendBytes(const void* bytes, ptrdiff_t length);  // length -1: up to NUL
  BencEntity* AppendBytes(std::string_view bytes) {
    return AppendBytes(bytes.data(), static_cast<ptrdiff_t>(bytes.size()));
  }

  // Used by the decoder: adopt an owned string / integer text made by a regime.
  void AdoptBytes(BencBytes* bytes, BencKind kind);

 private:
  struct Generated {
    size_t count = 0;
    BencProducer producer = nullptr;
    void* context = nullptr;
    size_t cached_index = SIZE_MAX;
    BencEntity* cached = nullptr;  // owned
  };
  friend class BencodedEmitter;

  union Payload {
    int64_t integer;
    BencBytes* bytes;
    BencList* list;
    BencDict* dict;
    Generated* generated;
  };

  void ReleaseShallow();
  const BencEntity* GeneratedAt(size_t index) const;

  Payload payload_{0};
  BencKind kind_ = BencKind::None;
};

// Tokens of the tokenizer.
enum class BencToken : int {
  Error = 0,
  Integer = 1,  // data: first character after 'i', length: characters before 'e'
  String = 2,   // data: first byte of the string, length: declared length
  ListStart = 3,
  DictStart = 4,
  End = 5,
  EndOfInput = 6,
};

class IBencParser {
 public:
  virtual ~IBencParser() = default;
  virtual BencToken NextToken(const uint8_t** data, size_t* length) = 0;
};

// The tokenizer over [begin, end). Never reads outside the range.
class BencParser : public IBencParser {
 public:
  BencParser(const uint8_t* begin, const uint8_t* end) : cursor_(begin), end_(end) {}
  BencToken NextToken(const uint8_t** data, size_t* length) override;
  const uint8_t* Cursor() const { return cursor_; }
  const uint8_t* TokenStart() const { return token_start_; }

 private:
  const uint8_t* cursor_;
  const uint8_t* end_;
  const uint8_t* token_start_ = nullptr;
};

// A path of dictionary keys from the root, e.g. {"a", "v"}.
using BencKeyPath = std::vector<std::string>;

// Raw encoded bytes [begin, end) of a value inside the decoded input.
struct BencSpan {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

// The tokenizer that also records the span of the value at the first matching path.
class BencParserElement : public BencParser {
 public:
  BencParserElement(const uint8_t* begin, const uint8_t* end, const std::vector<BencKeyPath>& paths);
  BencToken NextToken(const uint8_t** data, size_t* length) override;
  BencSpan Span() const { return span_; }

 private:
  struct Level {
    bool dict;
    bool expect_key;
  };
  void OnValueToken(BencToken token);

  const std::vector<BencKeyPath>& paths_;
  std::vector<size_t> matched_;  // per path: leading names matched along the current keys
  std::vector<Level> levels_;
  bool capture_next_ = false;
  bool captured_ = false;
  size_t capture_depth_ = 0;  // depth whose close ends a captured container
  BencSpan span_;
};

// Signed decimal 64-bit value of integer token text: optional sign, then digits up to
// the first non-digit; empty or non-numeric text gives 0; out of range saturates.
int64_t BencParseInt(const uint8_t* text, size_t length);

// The decode driver: one pass, an explicit stack, no recursion.
const uint8_t* DecodeWith(BencParser& parser, BencEntity& entity, BencEntity::AllocRegime& regime);

// Decodes one list or dictionary from [begin, end). Returns the position just after it,
// or null on failure. Bytes after the value are not examined.
const uint8_t* Decode(const uint8_t* begin, BencEntity& entity, const uint8_t* end);
const char* Decode(const char* begin, BencEntity& entity, const char* end);

// As Decode; on success `span` holds the raw value at the first matching path (both
// null when none matched).
const uint8_t* DecodeCapturingSpan(const uint8_t* begin, BencEntity& entity, const uint8_t* end,
                                   const std::vector<BencKeyPath>& paths, BencSpan& span);

// Owns the growing output (4096 bytes reserved at the start).
class BencodedEmitterBase {
 public:
  // With `wipe` set, every buffer the output leaves behind (growth, destruction) is
  // overwritten with zeros first: for encodings that hold secrets.
  // `reserve`: the bytes reserved at the start.
  explicit BencodedEmitterBase(bool wipe = false, size_t reserve = 4096);
  virtual ~BencodedEmitterBase();
  BencodedEmitterBase(const BencodedEmitterBase&) = delete;
  BencodedEmitterBase& operator=(const BencodedEmitterBase&) = delete;

  virtual void EmitEntity(const BencEntity& entity) = 0;
  // Makes room for `length` more bytes at once (no growth while they are written).
  void Reserve(size_t length);
  const std::vector<uint8_t>& Buffer() const { return buffer_; }
  // Moves the output out (the caller becomes responsible for wiping it if needed).
  std::vector<uint8_t> TakeBuffer();

 protected:
  void Put(const void* bytes, size_t length);
  void PutChar(char c);
  void PutNumber(int64_t value);

 private:
  void Grow(size_t needed);
  std::vector<uint8_t> buffer_;
  bool wipe_;
};

class BencodedEmitter : public BencodedEmitterBase {
 public:
  using BencodedEmitterBase::BencodedEmitterBase;
  void EmitEntity(const BencEntity& entity) override;

 private:
  void EmitScalar(const BencEntity& entity);
  void EmitKey(const BencBytes& key);
};

// The exact length Encode will produce; 0 when the value holds a generated list
// (whose elements are produced only while encoding).
size_t EncodedLength(const BencEntity& entity);

// Encodes into a block of exactly the encoded length allocated with malloc; the caller
// frees it with free(). `out_length` receives the length when not null.
uint8_t* Encode(const BencEntity& entity, size_t* out_length);
// The same into a vector.
std::vector<uint8_t> EncodeToBytes(const BencEntity& entity);
std::string EncodeToString(const BencEntity& entity);

}  // namespace libcommunicator
