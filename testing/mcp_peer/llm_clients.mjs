// The language-model stand-ins (testing/fake_llm.h) read by the services' own
// client libraries, as an independent check of their streams:
//   node llm_clients.mjs --url BASE --key KEY
// prints one JSON report: for each client, the text it assembled, the tool calls
// and the usage it saw, or the error it raised.
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";
import OpenAI from "openai";

const arg = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : undefined;
};
const base = arg("url");
const key = arg("key");

async function step(name, run) {
  try {
    return [name, await run()];
  } catch (err) {
    return [name, { error: String(err?.message ?? err) }];
  }
}

const report = Object.fromEntries(await Promise.all([
  step("openai", async () => {
    const client = new OpenAI({ apiKey: key, baseURL: `${base}/openai/v1` });
    const stream = await client.chat.completions.create({
      model: "gpt-test", stream: true, stream_options: { include_usage: true },
      messages: [{ role: "user", content: "Hi" }],
      tools: [{ type: "function", function: { name: "search_library", parameters: { type: "object" } } }],
    });
    let text = "";
    const calls = {};
    let usage = null;
    for await (const chunk of stream) {
      for (const c of chunk.choices) {
        text += c.delta?.content ?? "";
        for (const t of c.delta?.tool_calls ?? []) {
          const call = (calls[t.index] ??= { id: "", name: "", arguments: "" });
          if (t.id) call.id = t.id;
          if (t.function?.name) call.name = t.function.name;
          call.arguments += t.function?.arguments ?? "";
        }
      }
      if (chunk.usage) usage = chunk.usage;
    }
    const models = (await client.models.list()).data.map((m) => m.id);
    return { text, calls: Object.values(calls), usage, models };
  }),
  step("openai-wrong-key", async () => {
    const client = new OpenAI({ apiKey: "wrong", baseURL: `${base}/openai/v1`, maxRetries: 0 });
    await client.chat.completions.create({ model: "m", stream: true, messages: [{ role: "user", content: "Hi" }] });
    return { error: "none" };
  }),
  step("anthropic", async () => {
    const client = new Anthropic({ apiKey: key, baseURL: `${base}/anthropic` });
    const stream = client.messages.stream({
      model: "claude-test", max_tokens: 1024, messages: [{ role: "user", content: "Hi" }],
      tools: [{ name: "search_library", input_schema: { type: "object" } }],
    });
    const message = await stream.finalMessage();
    const models = (await client.models.list()).data.map((m) => m.id);
    return {
      text: message.content.filter((b) => b.type === "text").map((b) => b.text).join(""),
      calls: message.content.filter((b) => b.type === "tool_use").map((b) => ({ id: b.id, name: b.name, input: b.input })),
      usage: message.usage, stop: message.stop_reason, models,
    };
  }),
  step("ollama", async () => {
    const client = new Ollama({ host: base });
    let text = "";
    let done = null;
    for await (const part of await client.chat({ model: "llama-test", stream: true, messages: [{ role: "user", content: "Hi" }] })) {
      text += part.message?.content ?? "";
      if (part.done) done = { prompt_eval_count: part.prompt_eval_count, eval_count: part.eval_count };
    }
    const models = (await client.list()).models.map((m) => m.name);
    const show = await client.show({ model: "llama-test" });
    return { text, done, models, contextLength: show.model_info?.["llama.context_length"] ?? null };
  }),
]));
process.stdout.write(JSON.stringify(report));
