/*
 * Answers one Hprose request body with one reply body. Answer starts RunFilter, which steps
 * through the before-filters by index and ends in Process; Process decodes the calls in turn, fits
 * their arguments with DecodeArgs and starts RunInvoke, which steps through the invoke handlers
 * the same way and ends in the bound function. A failed call adds an error entry and the batch
 * goes on, while a decoding or conversion failure leaves the loop and replaces the whole reply.
 * One Context travels through both chains and also carries keyed values and deferred work.
 */
#include "lib/hprose/service.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "lib/hprose/reader.h"
#include "lib/hprose/writer.h"

namespace lib::hprose {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A failure of the request itself: the whole reply becomes one error.
struct RequestFailure {
  std::string text;
};

// Decodes the received argument list into the declared parameters of `m` (or keeps every value
// as received when no method was found): missing parameters take their zero values, a last
// context parameter is filled when fewer arguments came than declared, arguments beyond the
// declared ones go to the repeated parameter or stay as received. What the converted values may
// expand to is bounded by the argument list's bytes (`wire_size`): a list without references
// always fits, and one whose references repeat a value cannot grow past its size.
Args DecodeArgs(const Method* m, const std::vector<Value>& raw, size_t wire_size) {
  Args args;
  // One budget covers all arguments, since each Convert gets the same pointer. A `wire_size` of 10
  // gives 26 unless kConvertBudget is lower; a call without a list has size 0 and gets 16.
  int64_t budget = std::min(kConvertBudget, static_cast<int64_t>(wire_size) + 16);
  if (m == nullptr) {
    args.reserve(raw.size());
    for (const Value& v : raw) args.push_back({v, nullptr, Arg::Slot::kExtra});
    return args;
  }
  const size_t n = m->params.size();
  args.reserve(std::max(n, raw.size()));
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i < n) {
      const TypeDesc* t = m->params[i];
      auto v = Convert(raw[i], *t, &budget);
      if (!v) throw RequestFailure{v.error().text()};
      args.push_back({std::move(*v), t, Arg::Slot::kParam});
    } else if (m->rest != nullptr) {
      auto v = Convert(raw[i], *m->rest, &budget);
      if (!v) throw RequestFailure{v.error().text()};
      args.push_back({std::move(*v), m->rest, Arg::Slot::kRest});
    } else {
      args.push_back({raw[i], nullptr, Arg::Slot::kExtra});
    }
  }
  // Runs just when fewer values came than were declared: with three parameters and one value, i is
  // 1, then 2. A value sent in the context's place goes through Convert above instead.
  for (size_t i = raw.size(); i < n; ++i) {
    const TypeDesc* t = m->params[i];
    if (t->kind == TypeDesc::Kind::kContext) {
      args.push_back({Value(), t, Arg::Slot::kContext});
    } else {
      args.push_back({ZeroValue(*t), t, Arg::Slot::kParam});
    }
  }
  return args;
}

}  // namespace

// head_ owns the chain through next_, and tail_ is a bare pointer to its last node, taken before
// the move leaves `work` null.
void AfterReplyList::Add(std::unique_ptr<AfterReply> work) {
  AfterReply* added = work.get();
  if (tail_) {
    tail_->next_ = std::move(work);
  } else {
    head_ = std::move(work);
  }
  tail_ = added;
}

void AfterReplyList::Splice(AfterReplyList& other) {
  if (!other.head_) return;
  AfterReply* tail = other.tail_;
  if (tail_) {
    tail_->next_ = std::move(other.head_);
  } else {
    head_ = std::move(other.head_);
  }
  tail_ = tail;
  other.tail_ = nullptr;
}

void AfterReplyList::RunAll() noexcept {
  while (head_) {
    // Each node is unlinked before it runs, so work that adds to this list while running finds it
    // consistent, and the same loop runs the addition. tail_ is cleared with the last node because
    // that node is destroyed when the pass ends.
    std::unique_ptr<AfterReply> work = std::move(head_);
    head_ = std::move(work->next_);
    if (!head_) tail_ = nullptr;
    work->Run();
  }
}

void Context::Defer(std::unique_ptr<AfterReply> work) {
  if (hold_deferred_) {
    after_reply_.Add(std::move(work));
  } else {
    work->Run();
  }
}

void Context::Set(std::string_view key, std::any value) {
  if (!first_) {
    first_.emplace(std::string(key), std::move(value));
    return;
  }
  if (first_->first == key) {
    first_->second = std::move(value);
    return;
  }
  for (auto& [k, v] : more_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  more_.emplace_back(std::string(key), std::move(value));
}

const std::any* Context::Find(std::string_view key) const {
  if (!first_) return nullptr;
  if (first_->first == key) return &first_->second;
  for (const auto& [k, v] : more_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string ErrorReply(std::string_view text) {
  std::string out = "E";
  Writer(out).WriteString(text);
  out += 'z';
  return out;
}

std::string FitReply(std::string body, size_t max) {
  if (body.size() <= max) return body;
  return ErrorReply("reply too large");
}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The names come as one malloc'd block, so a single free releases them all; null on failure
  // turns each frame into `?`. Called from a catch block, this shows where the exception was
  // caught, since the throwing frames are already unwound.
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  free(names);
  return out;
}

void Service::Add(Method m) {
  std::string key = Lower(m.name);
  auto it = by_lower_.find(key);
  if (it != by_lower_.end()) {
    // The move overwrites the whole Method, name included, so the first spelling is saved and put
    // back. The object keeps its address, so the pointer in by_lower_ stays right.
    std::string first = it->second->name;
    *it->second = std::move(m);
    it->second->name = std::move(first);
    return;
  }
  methods_.push_back(std::make_unique<Method>(std::move(m)));
  by_lower_.emplace(std::move(key), methods_.back().get());
}

const Method* Service::Find(std::string_view name) const {
  std::string key = Lower(name);
  auto it = by_lower_.find(key);
  return it == by_lower_.end() ? nullptr : it->second;
}

std::vector<std::string> Service::Names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& m : methods_) out.push_back(m->name);
  return out;
}

std::string Service::FatalText(const char* what) const {
  std::string text = what;
  if (debug_) text += "\r\n" + CurrentStack();
  return text;
}

Service::Reply Service::Answer(std::string_view request, Context& ctx) const {
  std::expected<std::string, lib::Error> reply;
  try {
    reply = RunFilter(0, request, ctx);
  } catch (const std::exception& e) {
    reply = std::unexpected(lib::Error(FatalText(e.what())));
  } catch (...) {
    reply = std::unexpected(lib::Error(FatalText("unknown exception")));
  }
  if (reply) return Reply{FitReply(std::move(*reply))};
  return Reply{ErrorReply(reply.error().text()),
               ctx.delay_error_ ? error_delay_ : std::chrono::milliseconds(0)};
}

std::expected<std::string, lib::Error> Service::RunFilter(size_t i, std::string_view request,
                                                          Context& ctx) const {
  if (i == filters_.size()) return Process(request, ctx);
  FilterNext next = [this, i](std::string_view r, Context& c) { return RunFilter(i + 1, r, c); };
  return filters_[i](request, ctx, next);
}

// `m` stays the method found for the received name: a handler that passes on another name changes
// what later handlers and the not-found text see, not which function runs. A missing method is
// reported at the end of the chain, so handlers can answer unbound names themselves.
CallResult Service::RunInvoke(size_t i, const Method* m, std::string_view name, Args& args,
                              Context& ctx) const {
  if (i == handlers_.size()) {
    if (m == nullptr)
      return std::unexpected(lib::Error("Can't find this method " + std::string(name)));
    return m->fn(args, ctx);
  }
  struct State {
    const Service* self;
    const Method* m;
  } state{this, m};
  // The lambda holds one pointer and one index, small enough for libstdc++'s std::function to
  // store without allocating. `state` lives in this frame, so `next` must not be called once the
  // handler has returned.
  const State* sp = &state;
  InvokeNext next = [sp, i](std::string_view n, Args& a, Context& c) {
    return sp->self->RunInvoke(i + 1, sp->m, n, a, c);
  };
  return handlers_[i](name, args, ctx, next);
}

std::expected<std::string, lib::Error> Service::Process(std::string_view request,
                                                        Context& ctx) const {
  auto fail = [&](std::string text) -> std::expected<std::string, lib::Error> {
    ctx.delay_error_ = true;
    return std::unexpected(lib::Error(std::move(text)));
  };
  if (request.empty()) return fail("EOF");
  std::string out;
  try {
    DecodeBudget budget(kDecodeFactor * request.size(), &decoding_);
    Reader r(request, &budget);
    char tag = r.Next();
    if (tag == 'z') {
      out = "F";
      Writer w(out);
      w.WriteListStart(methods_.size());
      for (const auto& m : methods_) w.WriteString(m->name);
      w.WriteEnd();
      out += 'z';
      return out;
    }
    if (tag != 'C') return fail("Wrong Request: \r\n" + std::string(request));
    while (tag == 'C') {
      r.Reset();
      std::string name = r.ReadText();
      // Drops the name from the reference table. In `a1{m2{s3"app"s4"demo"s3"sig"r3;}}` the list
      // is then 0, the map 1, `app` 2 and `demo` 3, so `r3;` repeats `demo`.
      r.Reset();
      const Method* m = Find(name);
      bool by_ref = false;
      tag = r.Next();
      Value list;
      size_t list_start = r.position();
      if (tag == 'a') {
        // The reset above makes the argument list itself reference index 0.
        list = r.ReadAfterTag(tag);
        tag = r.Next();
        if (tag == 't') {
          by_ref = true;
          tag = r.Next();
        }
      }
      // Checked before the call runs, so a call with a malformed end has no effect. A `C` here
      // already opens the next call, and the loop condition picks it up.
      if (tag != 'C' && tag != 'z') {
        return fail(std::string("Tag 'tzC' expected, but '") + tag + "' found in stream");
      }
      // Stays outside the inner try: a RequestFailure must end the request, not become this call's
      // error. Earlier calls have run by then, but their results in `out` are discarded.
      Args args = DecodeArgs(m, list.items(), r.position() - list_start);
      CallResult result;
      try {
        result = RunInvoke(0, m, name, args, ctx);
      } catch (const std::exception& e) {
        result = std::unexpected(lib::Error(FatalText(e.what())));
      } catch (...) {
        result = std::unexpected(lib::Error(FatalText("unknown exception")));
      }
      if (!result) {
        out += 'E';
        Writer(out).WriteString(result.error().text());
        continue;
      }
      out.reserve(out.size() + result->encoded.size() + 2);  // with the closing `z`
      out += 'R';
      out += result->encoded;
      if (by_ref) {
        out += 'A';
        Writer w(out);
        size_t n = 0;
        // The count precedes the values on the wire, so it is taken first. Arguments go out as
        // they stand after the call, including changes by handlers; one value plus a context
        // counts as 1.
        for (const Arg& a : args) n += a.slot != Arg::Slot::kContext;
        w.WriteListStart(n);
        for (const Arg& a : args) {
          if (a.slot != Arg::Slot::kContext) w.WriteValue(a.value);
        }
        w.WriteEnd();
      }
    }
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const RequestFailure& e) {
    return fail(e.text);
  } catch (const std::exception& e) {
    // Records the text and a stack whether or not debug is on. delay_error_ stays untouched, so
    // this failure does not ask for the hold.
    ctx.fatal_ = Context::Fatal{e.what(), CurrentStack()};
    return std::unexpected(lib::Error(FatalText(e.what())));
  }
  out += 'z';
  return out;
}

}  // namespace lib::hprose
