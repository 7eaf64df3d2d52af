#include "core/citations/processor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/citations/data.h"
#include "core/citations/javascriptcore.h"

namespace paperloom_core::citations::processor {

namespace {

char* locale_callback(const char* lang, gpointer) {
  std::string_view xml = locale_xml(lang ? lang : "");
  if (xml.empty()) return nullptr;
  return g_strndup(xml.data(), xml.size());
}

// One JavaScript context with citeproc-js and our host script loaded. Without
// JavaScriptCore every render answers why the engine could not be opened.
class Context {
 public:
  Context() {
    auto api = javascriptcore::api();
    if (!api) {
      error_ = api.error().display();
      return;
    }
    jsc_ = *api;
    ctx_ = jsc_->jsc_context_new();
    std::string bundle = "var module = { exports: {} }; var exports = module.exports;\n";
    bundle += data::file("citeproc_commonjs.js");
    bundle += "\nvar CSL = module.exports;\n";
    evaluate(bundle, "citeproc.js");
    JSCValue* fn = jsc_->jsc_value_new_function(ctx_, "__paperloomLocale", G_CALLBACK(locale_callback), nullptr,
                                                nullptr, G_TYPE_STRING, 1, G_TYPE_STRING);
    jsc_->jsc_context_set_value(ctx_, "__paperloomLocale", fn);
    g_object_unref(fn);
    evaluate(std::string(data::file("processor.js")), "processor.js");
    if (error_.empty()) render_ = jsc_->jsc_context_get_value(ctx_, "paperloomRender");
    if (error_.empty()) forget_ = jsc_->jsc_context_get_value(ctx_, "paperloomForgetIdle");
  }
  ~Context() {
    if (forget_) g_object_unref(forget_);
    if (render_) g_object_unref(render_);
    if (ctx_) g_object_unref(ctx_);
  }

  std::expected<std::string, std::string> run(const std::string& request, std::string_view style) {
    if (!error_.empty()) return std::unexpected(error_);
    jsc_->jsc_context_clear_exception(ctx_);
    std::string style_copy(style);
    JSCValue* out = jsc_->jsc_value_function_call(render_, G_TYPE_STRING, request.c_str(), G_TYPE_STRING,
                                                  style_copy.c_str(), G_TYPE_NONE);
    if (JSCException* e = jsc_->jsc_context_get_exception(ctx_)) {
      const char* message = jsc_->jsc_exception_get_message(e);
      std::string text = message ? message : "unknown failure";
      jsc_->jsc_context_clear_exception(ctx_);
      if (out) g_object_unref(out);
      return std::unexpected(text);
    }
    if (!out || !jsc_->jsc_value_is_string(out)) {
      if (out) g_object_unref(out);
      return std::unexpected(std::string("the processor gave no answer"));
    }
    char* s = jsc_->jsc_value_to_string(out);
    std::string answer = s ? s : "";
    g_free(s);
    g_object_unref(out);
    return answer;
  }

  // Lets go of kept documents idle for `idle` or longer; how many are still kept.
  std::size_t forget_idle(std::chrono::milliseconds idle) {
    if (!error_.empty() || !forget_) return 0;
    jsc_->jsc_context_clear_exception(ctx_);
    JSCValue* out = jsc_->jsc_value_function_call(forget_, G_TYPE_DOUBLE, static_cast<double>(idle.count()),
                                                  G_TYPE_NONE);
    double kept = 0;
    if (jsc_->jsc_context_get_exception(ctx_)) {
      jsc_->jsc_context_clear_exception(ctx_);
    } else if (out) {
      kept = jsc_->jsc_value_to_double(out);
    }
    if (out) g_object_unref(out);
    return kept > 0 ? static_cast<std::size_t>(kept) : 0;
  }

 private:
  void evaluate(const std::string& code, const char* uri) {
    if (!error_.empty()) return;
    JSCValue* v =
        jsc_->jsc_context_evaluate_with_source_uri(ctx_, code.data(), static_cast<gssize>(code.size()), uri, 1);
    if (v) g_object_unref(v);
    if (JSCException* e = jsc_->jsc_context_get_exception(ctx_)) {
      const char* message = jsc_->jsc_exception_get_message(e);
      error_ = std::string(uri) + ": " + (message ? message : "failed");
      jsc_->jsc_context_clear_exception(ctx_);
    }
  }

  const javascriptcore::Api* jsc_ = nullptr;
  JSCContext* ctx_ = nullptr;
  JSCValue* render_ = nullptr;
  JSCValue* forget_ = nullptr;
  std::string error_;
};

}  // namespace

std::string_view locale_xml(std::string_view lang) {
  if (lang.empty()) return {};
  std::string exact = "locales-" + std::string(lang) + ".xml";
  if (auto x = data::file(exact); !x.empty()) return x;
  if (lang.find('-') == std::string_view::npos) {
    const std::string prefix = "locales-" + std::string(lang) + "-";
    for (const auto& f : data::locale_files()) {
      if (std::string_view(f.name).starts_with(prefix)) return f.view();
    }
  }
  return {};
}

namespace {

constexpr std::size_t kLanes = 2;

// The engine's contexts belong to the thread that made them, and each one costs
// citeproc's load and warm-up (longer than a whole render of a few hundred
// citations) and tens of megabytes. Renders come from whichever thread of the
// blocking pool a command or a route landed on, so a context per calling thread
// kept paying that cost and piling up contexts. Every render runs instead on one
// thread of its own with one warm context; renders are rare and short enough
// that running them one at a time costs less than a cold context. A long
// document's whole render is shared with a second such thread and context (its
// bibliography written by both halves at once), made on the first of those.
class Worker {
 public:
  // Lane 0 serves every render and keeps the documents; lane 1, made on the first
  // render shared between two contexts, serves only the second part of those.
  static Worker& get(std::size_t lane = 0) {
    // Never torn down: the JavaScript VM is not stopped at process exit (that
    // races with the engine's own shutdown work and gains nothing).
    static Worker* workers[kLanes] = {};
    static std::mutex made;
    std::lock_guard lock(made);
    if (!workers[lane]) workers[lane] = new Worker();
    return *workers[lane];
  }

  std::expected<std::string, std::string> run(const std::string& request, std::string_view style) {
    Job job;
    job.request = &request;
    job.style = style;
    submit(job);
    return std::move(job.answer);
  }

  std::size_t forget_idle(std::chrono::milliseconds idle) {
    Job job;
    job.forget = idle;
    submit(job);
    return job.kept;
  }

 private:
  // A render (request and style) or, without a request, letting go of idle
  // documents. Everything that touches the context happens on its thread.
  struct Job {
    const std::string* request = nullptr;
    std::string_view style;
    std::chrono::milliseconds forget{0};
    std::expected<std::string, std::string> answer = std::unexpected(std::string());
    std::size_t kept = 0;
    bool finished = false;
  };

  // A document kept by the processor holds its works, citations and entries (some
  // megabytes for a long one); one left alone this long is let go.
  static constexpr std::chrono::minutes kKeptIdle{10};

  void submit(Job& job) {
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
  }

  Worker() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    Context context;
    std::size_t kept = 0;  // documents the context keeps, as of the last job
    std::unique_lock lock(mu_);
    for (;;) {
      auto ready = [&] { return !queue_.empty(); };
      if (kept == 0) {
        wake_.wait(lock, ready);
      } else if (!wake_.wait_for(lock, kKeptIdle, ready)) {
        lock.unlock();
        kept = context.forget_idle(kKeptIdle);
        lock.lock();
        continue;
      }
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      std::expected<std::string, std::string> answer = std::unexpected(std::string());
      if (job->request) {
        answer = context.run(*job->request, job->style);
        kept = context.forget_idle(kKeptIdle);
      } else {
        kept = context.forget_idle(job->forget);
      }
      lock.lock();
      job->answer = std::move(answer);
      job->kept = kept;
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

}  // namespace

std::size_t forget_idle(std::chrono::milliseconds idle) { return Worker::get().forget_idle(idle); }

namespace {
// Lane 1's context: built and warmed by a first part run in the background.
std::atomic<bool> g_preparing{false}, g_prepared{false};
}  // namespace

bool shared_ready() { return g_prepared.load(); }

void prepare_shared(std::string request_json, std::string style_xml) {
  if (g_preparing.exchange(true)) return;
  std::thread([request = std::move(request_json), style = std::move(style_xml)] {
    (void)Worker::get(1).run(request, style);
    g_prepared = true;
  }).detach();
}

std::vector<Result<std::string>> run_shared(const std::vector<std::string>& requests, std::string_view style_xml) {
  std::vector<std::expected<std::string, std::string>> answers(requests.size(), std::unexpected(std::string()));
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < requests.size() && i < kLanes; ++i) {
    others.emplace_back([&, i] { answers[i] = Worker::get(i).run(requests[i], style_xml); });
  }
  if (!requests.empty()) answers[0] = Worker::get(0).run(requests[0], style_xml);
  for (auto& t : others) t.join();
  std::vector<Result<std::string>> out;
  for (auto& a : answers) {
    if (a) {
      out.emplace_back(std::move(*a));
    } else {
      out.emplace_back(std::unexpected(Error::msg(std::move(a.error()))));
    }
  }
  return out;
}

Result<std::string> run(const std::string& request_json, std::string_view style_xml) {
  auto answer = Worker::get().run(request_json, style_xml);
  if (!answer) return std::unexpected(Error::msg(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace paperloom_core::citations::processor
