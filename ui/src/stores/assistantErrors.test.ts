import { describe, expect, it } from "vitest";
import { readableFailure } from "./assistantErrors";

describe("the provider's failures in the program's words", () => {
  it.each<[string, string, boolean]>([
    ["HTTP 401 - Incorrect API key provided.", "The provider refused the API key (HTTP 401). Check the key under Settings › AI assistant. It said: Incorrect API key provided.", true],
    ["HTTP 500 - {\"error\":\"boom\"}", "The provider's server failed (HTTP 500). Try again in a moment. It said: boom", false],
    ["HTTP 502 - <html><head><title>502 Bad Gateway</title></head>", "The provider's server failed (HTTP 502). Try again in a moment.", false],
    ["HTTP 502", "The provider's server failed (HTTP 502). Try again in a moment.", false],
    ["HTTP 404 - model not found", "The provider has no such address or model (HTTP 404). Check the address and the model under Settings › AI assistant. It said: model not found", true],
    ["HTTP 429 - slow down", "The provider is limiting requests (HTTP 429). Wait a moment and try again. It said: slow down", false],
    // The same refused address reads the same from a chat turn and from the model list.
    ["Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "Couldn't reach the provider at 127.0.0.1:9. Check that it is running and that the address under Settings › AI assistant is right.", true],
    ["Connection error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "Couldn't reach the provider at 127.0.0.1:9. Check that it is running and that the address under Settings › AI assistant is right.", true],
    ["Connection refused - is `ollama serve` running?", "Couldn't reach Ollama. Is `ollama serve` running?", true],
    ["Request failed: Could not resolve host: api.openai.example", "The provider's server api.openai.example could not be found. Check the address under Settings › AI assistant.", true],
    ["Request failed: Operation timed out after 60000 milliseconds with 0 bytes received", "The provider didn't answer in time. Try again in a moment.", false],
    ["Stream error: nothing arrived for 120000 ms", "The answer broke off before it was complete. Try again.", false],
    ["HTTP 0 - Overloaded", "The provider stopped the answer with an error. Try again in a moment. It said: Overloaded", false],
    ["The answer was cut off: the connection ended before the provider finished it.", "The answer was cut off: the connection ended before the provider finished it.", false],
    ["Cancelled", "Stopped.", false],
    ["No API key set for the selected provider.", "No API key set for the selected provider.", false],
    // What the provider said, not its JSON body; a bare message as a sentence.
    ["HTTP 500 - {\"error\":\"model crashed: CUDA out of memory\"}", "The provider's server failed (HTTP 500). Try again in a moment. It said: model crashed: CUDA out of memory", false],
    ["HTTP 400 - {\"error\":{\"message\":\"context too long\",\"type\":\"invalid_request_error\"}}", "The provider answered with an error (HTTP 400). It said: context too long", false],
    ["HTTP 422 - {\"detail\":[{\"msg\":\"field required\"}]}", "The provider answered with an error (HTTP 422). It said: field required", false],
    ["HTTP 500 - {\"code\":17}", "The provider's server failed (HTTP 500). Try again in a moment.", false],
    ["HTTP 0 - {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}", "The provider stopped the answer with an error. Try again in a moment. It said: Overloaded", false],
    ["the model stopped", "The model stopped.", false],
    ["{\"error\":\"model crashed: CUDA out of memory\"}", "Model crashed: CUDA out of memory.", false],
  ])("%s", (raw, text, settings) => {
    expect(readableFailure(raw)).toEqual({ text, settings });
  });
});
