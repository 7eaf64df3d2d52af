/*
 * Checks how ALSA hints become devices, how labels are classified, which devices a session takes
 * and what the listing commands answer. The first three tests run on made-up lists; the last two
 * ask the machine itself and need its "null" and "pulse" devices to be listed.
 */
#include "app/voice/devices.h"

#include <gtest/gtest.h>

#include "app/voice/audio_devices.h"
#include "app/commands/command_test_util.h"

namespace paperloom_lib::voice::devices {
namespace {

namespace ad = paperloom_lib::commands::audio_devices;
using T = VoiceTransport;

// Of the nine hints, four survive for playback: the nameless one, plain "default",
// "front:CARD=PCH", the second "pulse" and the input-only microphone drop out. A hint without a
// direction counts for both, so "pulse" appears in either list.
TEST(AudioDeviceListing, HintsBecomeLabelledDevicesOfOneDirection) {
  const std::vector<ad::Hint> hints = {
      {std::nullopt, std::string("nameless"), std::nullopt},
      {std::string("default"), std::string("Default ALSA device"), std::nullopt},
      {std::string("default:CARD=PCH"), std::string("HDA Intel PCH, ALC892 Analog\nDefault Audio Device"), std::nullopt},
      {std::string("sysdefault:CARD=PCH"), std::string("HDA Intel PCH, ALC892 Analog\nDefault Audio Device"),
       std::string("Output")},
      {std::string("hdmi:CARD=NVidia,DEV=0"), std::string("\r\n  \nHDA NVidia, HDMI 0\n"), std::string("Output")},
      {std::string("front:CARD=PCH"), std::string("Front speakers"), std::nullopt},
      {std::string("pulse"), std::nullopt, std::nullopt},
      {std::string("pulse"), std::string("again"), std::nullopt},
      {std::string("sysdefault:CARD=Mic"), std::string("USB Mic"), std::string("Input")},
  };
  const auto out = ad::from_hints(hints, ad::Direction::Playback);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "default:CARD=PCH");
  // The label is the first line of the description that isn't blank.
  EXPECT_EQ(out[0].label, "HDA Intel PCH, ALC892 Analog");
  // A label already taken gets the device name added, so that the two can be told apart.
  EXPECT_EQ(out[1].label, "HDA Intel PCH, ALC892 Analog (sysdefault:CARD=PCH)");
  EXPECT_EQ(out[2].label, "HDA NVidia, HDMI 0");
  EXPECT_EQ(out[3].name, "pulse");
  // Without a description the name serves as the label.
  EXPECT_EQ(out[3].label, "pulse");
  for (const auto& d : out) EXPECT_FALSE(d.is_default);

  const auto in = ad::from_hints(hints, ad::Direction::Capture);
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[2].name, "sysdefault:CARD=Mic");
}

TEST(VoiceDevices, TransportsAndHeadphonesAreGuessedFromTheLabel) {
  struct Case {
    const char* label;
    T transport;
    std::optional<bool> headphones;
  };
  // Most rows match words from more than one table, or none, and so pin the order of the tests:
  // swapping two of them in transport_from_name or headphones_from can break a row.
  const Case cases[] = {
      {"Monitor of Built-in Audio", T::Virtual, std::nullopt},
      {"USB Bluetooth adapter", T::Bluetooth, std::nullopt},
      {"USB Audio", T::Usb, std::nullopt},
      {"HDA NVidia, HDMI 0", T::Hdmi, false},
      {"DisplayPort 1", T::DisplayPort, false},
      {"Built-in Speakers", T::BuiltIn, false},
      {"Internal Headphones", T::BuiltIn, true},
      {"JBL Headphone", T::Unknown, false},
      {"ÉCOUTEURS INTERNAL", T::BuiltIn, false},
      {"OBS Virtual", T::Virtual, std::nullopt},
      {"Jabra Evolve", T::Unknown, true},
      {"PulseAudio Sound Server", T::Unknown, std::nullopt},
  };
  for (const auto& c : cases) {
    const T t = transport_from_name(c.label);
    EXPECT_EQ(t, c.transport) << c.label;
    EXPECT_EQ(headphones_from(t, c.label), c.headphones) << c.label;
  }
}

// The label repeats the name and headphones stay unset, as the choosers read only name, default
// mark and transport.
VoiceDeviceInfo dev(const char* name, T t, bool is_default = false) { return {name, name, is_default, t, std::nullopt}; }

TEST(VoiceDevices, SessionsChooseTheirInputAndOutput) {
  const std::vector<VoiceDeviceInfo> bt_default = {dev("bt", T::Bluetooth, true), dev("mac", T::BuiltIn),
                                                   dev("usb", T::Usb)};
  // The default is Bluetooth, so the preference flag alone decides between "mac" and "bt".
  EXPECT_EQ(choose_input(bt_default, "", true, false)->name, "mac");
  EXPECT_EQ(choose_input(bt_default, "", false, false)->name, "bt");
  // The requested name is trimmed before it is compared.
  EXPECT_EQ(choose_input(bt_default, " usb ", false, false)->name, "usb");
  // Wake mode listens on the built-in microphone whatever was asked for.
  EXPECT_EQ(choose_input(bt_default, "usb", false, true)->name, "mac");
  // An unlisted name falls back to the default.
  EXPECT_EQ(choose_input(bt_default, "nothing", false, false)->name, "bt");

  // With no built-in microphone, a virtual default yields to the first device that isn't virtual.
  const std::vector<VoiceDeviceInfo> virtual_default = {dev("loop", T::Virtual, true), dev("usb", T::Usb)};
  EXPECT_EQ(choose_input(virtual_default, "", false, false)->name, "usb");
  const std::vector<VoiceDeviceInfo> no_default = {dev("loop", T::Virtual), dev("usb", T::Usb)};
  EXPECT_EQ(choose_input(no_default, "", false, false)->name, "usb");
  // A virtual device is still better than none.
  const std::vector<VoiceDeviceInfo> only_virtual = {dev("loop", T::Virtual)};
  EXPECT_EQ(choose_input(only_virtual, "", false, false)->name, "loop");
  EXPECT_FALSE(choose_input({}, "x", true, true));

  // "pulse" isn't in this list and nothing is marked as default, so the first output that isn't
  // virtual wins.
  EXPECT_EQ(choose_output(no_default, "  pulse ")->name, "usb");
  const std::vector<VoiceDeviceInfo> outs = {dev("pulse", T::Unknown), dev("d", T::Unknown, true)};
  EXPECT_EQ(choose_output(outs, "  pulse ")->name, "pulse");
  EXPECT_EQ(choose_output(outs, "")->name, "d");
  EXPECT_FALSE(choose_output({}, "pulse"));

  EXPECT_TRUE(with_alsa_default({}).empty());
  // Two entries without a default become three, the added one in front.
  const auto with = with_alsa_default(no_default);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[0].name, "default");
  EXPECT_EQ(with[0].label, "Default device");
  EXPECT_TRUE(with[0].is_default);
}

// No name, a blank name and an unlisted name all give nothing; a match gives the trimmed name.
TEST(VoiceDevices, FindingADeviceNeedsAListedName) {
  EXPECT_FALSE(ad::find_device(std::nullopt, ad::Direction::Playback));
  EXPECT_FALSE(ad::find_device("   ", ad::Direction::Playback));
  EXPECT_FALSE(ad::find_device("no such device", ad::Direction::Playback));
  EXPECT_EQ(ad::find_device(" null ", ad::Direction::Playback), "null");
}

TEST(VoiceDevices, TheListingCommandsAnswerTheMachinesDevices) {
  // ALSA's PulseAudio plugin is listed for both directions on every machine with
  // libasound2-plugins, sound card or not.
  auto voice = paperloom_lib::commands::testing::call("voice_list_devices");
  ASSERT_TRUE(voice) << paperloom_lib::commands::testing::error_text(voice);
  ASSERT_TRUE((*voice)["inputs"].is_array());
  ASSERT_FALSE((*voice)["outputs"].empty());
  const auto& first = (*voice)["outputs"][0];
  // These are the values with_alsa_default gives the entry it inserts. Its headphones are unset,
  // which shows as null in the JSON.
  EXPECT_EQ(first["name"], "default");
  EXPECT_EQ(first["isDefault"], true);
  EXPECT_EQ(first["transport"], "unknown");
  EXPECT_TRUE(first["headphones"].is_null());
  auto outputs = paperloom_lib::commands::testing::call("tts_list_output_devices");
  ASSERT_TRUE(outputs) << paperloom_lib::commands::testing::error_text(outputs);
  bool has_pulse = false;
  for (const auto& d : *outputs) {
    // The plain listings mark no default, which is why the voice listing needs an entry of its
    // own.
    EXPECT_EQ(d["isDefault"], false);
    has_pulse |= d["name"] == "pulse";
  }
  EXPECT_TRUE(has_pulse);
  auto inputs = paperloom_lib::commands::testing::call("stt_list_input_devices");
  ASSERT_TRUE(inputs) << paperloom_lib::commands::testing::error_text(inputs);
  // The one extra input is that inserted default. The sum holds only if at least one capture
  // device is listed, since an empty list gets no default.
  EXPECT_EQ((*voice)["inputs"].size(), inputs->size() + 1);
}

}  // namespace
}  // namespace paperloom_lib::voice::devices
