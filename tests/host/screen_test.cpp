/*
 * Saves the emulated screen as a PNG in a scratch folder, reads the file back and checks its size
 * and colours. The pixel test first starts the program to get a 640 by 480 picture, then holds the
 * file against what Render gives for the same machine.
 */
#include "host/screen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/png_file.h"
#include "tests/support/test_machine.h"

namespace {

TEST(HostScreen, PngOfTheWizardScreenReadsBackPixelForPixel) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const test::ScratchDir scratch("screen");
    const std::string path = (scratch / "screen_roundtrip.png").string();
    std::string error;
    ASSERT_TRUE(host::SaveScreen(t.machine, path, error)) << error;

    test::RgbImage image;
    ASSERT_TRUE(test::ReadPng(path, image, error)) << error;
    ASSERT_EQ(image.width, 640);
    ASSERT_EQ(image.height, 480);
    // The start-up clears the screen with colour 7, the light grey of DAC
    // (40,40,40): 40 * 255 / 63 rounds to 162.
    ASSERT_EQ(t.Pixel(2, 300), 7);
    const uint8_t* grey = image.At(2, 300);
    EXPECT_EQ(grey[0], 162);
    EXPECT_EQ(grey[1], 162);
    EXPECT_EQ(grey[2], 162);

    std::vector<pc::Rgb> frame;
    int width = 0, height = 0;
    // Nothing runs between SaveScreen and Render, so both see the same picture. The frame lies row
    // by row, 640 pixels each: (2, 300) is at 300 * 640 + 2 = 192002.
    t.machine.Render(frame, width, height);
    size_t differing = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            const pc::Rgb& want = frame[static_cast<size_t>(y) * 640 + x];
            const uint8_t* got = image.At(x, y);
            // Adds 0 or 1, so a pixel wrong in several channels counts once.
            differing += want.r != got[0] || want.g != got[1] || want.b != got[2];
        }
    }
    EXPECT_EQ(differing, 0u);
}

TEST(HostScreen, TheTextScreenIs640By400) {
    pc::Emulator machine;
    const test::ScratchDir scratch("screen");
    const std::string path = (scratch / "screen_text.png").string();
    std::string error;
    ASSERT_TRUE(host::SaveScreen(machine, path, error)) << error;
    test::RgbImage image;
    ASSERT_TRUE(test::ReadPng(path, image, error)) << error;
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 400);
}

TEST(HostScreen, UnwritablePathIsAnError) {
    pc::Emulator machine;
    const test::ScratchDir scratch("screen");
    std::string error;
    // The scratch folder exists but the folders under it do not, so the save has to fail rather
    // than create them.
    EXPECT_FALSE(host::SaveScreen(machine, (scratch / "no/such/folder/x.png").string(), error));
    EXPECT_NE(error.find("x.png"), std::string::npos) << error;
}

}  // namespace
