// The RPC message decoder (TRpcFunction::LoadFromStream): malformed messages are refused with a
// read error and nothing else; an accepted message holds no byte block or string longer than the
// message, and saved again it loads back to the same call and saves to the same bytes.
#include "fuzz/fuzz_support.h"
#include "ipc/rpc.h"

#include <cmath>
#include <cstring>
#include <string>

using namespace ostrel;

namespace {

bool SameParam(const TRpcParam& a, const TRpcParam& b) {
  if (a.Name != b.Name) return false;
  if ((a.Stream == nullptr) != (b.Stream == nullptr)) return false;
  if (a.Stream)
    return a.Stream->Size() == b.Stream->Size() &&
           (a.Stream->Size() == 0 ||
            std::memcmp(a.Stream->Memory(), b.Stream->Memory(), a.Stream->Size()) == 0);
  const TRpcVariant& x = a.Value();
  const TRpcVariant& y = b.Value();
  if (x.Type() != y.Type()) return false;
  if (x.IsFloat() || x.Type() == varDate) {
    const double p = x.AsFloat(), q = y.AsFloat();
    return (std::isnan(p) && std::isnan(q)) || std::memcmp(&p, &q, sizeof p) == 0;
  }
  return x == y;
}

bool SameList(const std::vector<std::unique_ptr<TRpcParam>>& a,
              const std::vector<std::unique_ptr<TRpcParam>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!SameParam(*a[i], *b[i])) return false;
  return true;
}

bool SameFunction(const TRpcFunction& a, const TRpcFunction& b) {
  return a.Name() == b.Name() && SameList(a.Params(), b.Params()) &&
         SameList(a.Results(), b.Results());
}

std::size_t HeldBytes(const std::vector<std::unique_ptr<TRpcParam>>& list) {
  std::size_t total = 0;
  for (const auto& p : list) {
    total += p->Name.size();
    if (p->Stream) total += p->Stream->Size();
  }
  return total;
}

TMemoryStream Saved(const TRpcFunction& f) {
  TMemoryStream stream;
  f.SaveToStream(stream);
  stream.SetPosition(0);
  return stream;
}

bool SameBytes(const TMemoryStream& a, const TMemoryStream& b) {
  return a.Size() == b.Size() &&
         (a.Size() == 0 || std::memcmp(a.Memory(), b.Memory(), a.Size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TMemoryStream input;
  input.Write(data, size);
  input.SetPosition(0);
  TRpcFunction first("before");
  first.AddParam("kept", 1);
  try {
    first.LoadFromStream(input);
  } catch (const ERpcReadError&) {
    // A refused message leaves the call as it was.
    FUZZ_CHECK(first.Name() == "before" && first.ParamCount() == 1 && first.ResultCount() == 0);
    return 0;
  }
  FUZZ_CHECK(input.Position() <= size);
  // UTF-8 text may grow from a UTF-16 string at most by half; a byte block never grows.
  FUZZ_CHECK(first.Name().size() + HeldBytes(first.Params()) + HeldBytes(first.Results()) <=
             size * 3 / 2);
  FUZZ_CHECK(static_cast<std::size_t>(first.ParamCount() + first.ResultCount()) <= size / 3);

  TMemoryStream saved = Saved(first);
  TRpcFunction second;
  second.LoadFromStream(saved);
  FUZZ_CHECK(saved.Position() == saved.Size());
  // Strings that arrived as UTF-16 with unpaired surrogates are mended on the first pass; from
  // then on the message is stable.
  TMemoryStream savedAgain = Saved(second);
  TRpcFunction third;
  third.LoadFromStream(savedAgain);
  FUZZ_CHECK(SameFunction(second, third));
  FUZZ_CHECK(SameBytes(savedAgain, Saved(third)));
  bool plainText = ValidUtf8(first.Name());
  for (const auto* list : {&first.Params(), &first.Results()})
    for (const auto& p : *list)
      plainText = plainText && ValidUtf8(p->Name) &&
                  (!p->Value().IsString() || ValidUtf8(p->Value().AsString()));
  if (plainText) FUZZ_CHECK(SameFunction(first, second));
  return 0;
}
