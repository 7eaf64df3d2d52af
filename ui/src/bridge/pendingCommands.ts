// The commands the front end knows that the native side does not offer yet. A
// call of one answers "Command <name> not found" (see isMissingCommand in api.ts).
// The build checks this list against the native command manifest: a name leaves
// it when its command lands natively, and the front end calls no other unknown name.
import type { CommandName } from "./commandNames";

export const PENDING_NATIVE = [
  "alphaxiv_account",
  "alphaxiv_call",
  "alphaxiv_cancel_sign_in",
  "alphaxiv_feed",
  "alphaxiv_folders",
  "alphaxiv_paper",
  "alphaxiv_remove_papers",
  "alphaxiv_save_papers",
  "alphaxiv_search",
  "alphaxiv_sign_in",
  "alphaxiv_sign_out",
  "alphaxiv_tools",
  "alphaxiv_use_api_key",
  "ai_find_agent_cli",
  "stt_list_input_devices",
  "stt_model_delete",
  "stt_model_download",
  "stt_model_download_cancel",
  "stt_models_list_installed",
  "stt_push_audio",
  "stt_set_muted",
  "stt_transcribe_start",
  "stt_transcribe_stop",
  "stt_warm_model",
  "tts_assets_installed",
  "tts_download",
  "tts_download_cancel",
  "tts_model_delete",
  "tts_play_end",
  "tts_play_open",
  "tts_play_set_gain",
  "tts_play_stop",
  "tts_play_synth",
  "tts_synth",
  "tts_system_open",
  "tts_system_speak",
  "tts_system_stop",
  "voice_assets",
  "voice_cue",
  "voice_end_speech",
  "voice_prewarm",
  "voice_set_listening",
  "voice_set_vocabulary",
  "voice_speak",
  "voice_start",
  "voice_stop",
  "voice_stop_speech",
  "voice_vad_download",
  "voice_vad_download_cancel",
  "stt_push_audio",
  "tts_synth",
] as const satisfies readonly CommandName[];

const pending: ReadonlySet<string> = new Set(PENDING_NATIVE);

// Whether this build's native side has the command: a control that needs one
// it lacks is not offered.
export function nativeBuilt(name: CommandName): boolean {
  return !pending.has(name);
}
