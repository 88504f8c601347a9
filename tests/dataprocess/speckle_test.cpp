// Speckle reconstruction ("R6InitHandle", "R6Recon") with the reference pair
// the emulator ships and speckle images of scenes it renders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "emulator/processing_data.h"
#include "tests/dataprocess/dp_test_util.h"

namespace zqdptest {
namespace {

// Replaces what the file held. A failed ASSERT leaves only this function: the test is marked
// failed, but its caller runs on.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Built from the iterator range, so zero bytes among the samples are kept.
std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The camera as the SDK sets it up: its intrinsics and the two files in its
// folder.
struct SpeckleCamera {
    zqemu::SpeckleRig rig;
    // Relative names, so the files land in the working directory. Every SpeckleCamera writes the
    // same two, and a later one replaces the files of an earlier one.
    std::string config = "r6_config.json";
    std::string reference = "reference.pgm";
    // The intrinsics follow from the rig in the constructor; the distortion stays all zero.
    std::array<double, 9> k{};
    std::array<double, 5> d{};

    // Writes both files before any Init, from the same rig that fills k, so files, intrinsics and
    // sizes agree unless a test changes one of them.
    explicit SpeckleCamera(const zqemu::SpeckleRig& made = zqemu::SpeckleRig()) : rig(made) {
        WriteFile(config, zqemu::SpeckleConfigJson(rig));
        WriteFile(reference, Bytes(zqemu::SpeckleReferencePgm(rig)));
        k = {rig.focal_length, 0.0, rig.cx(), 0.0, rig.focal_length, rig.cy(), 0.0, 0.0, 1.0};
    }

    // Reads the file names at each call, so a test can point config or reference elsewhere and set
    // up again. The handle is passed through: null asks for a new one, an existing one is set up
    // again.
    int Init(void** handle) {
        return Dp().R6InitHandle(handle, k.data(), d.data(),
                                 R6InitParams{rig.width, rig.height, 0, config.c_str(), reference.c_str(), 0});
    }
};

// The rebuilt depth of `speckle`, copied out.
std::vector<uint16_t> Rebuild(void* h, std::vector<uint16_t>& speckle, const zqemu::SpeckleRig& rig,
                              TofSpeckleReconParam params = ZqSpeckleReconDefaults()) {
    // Only a view of the caller's samples, without a copy; the vector must hold width times height
    // of them.
    ZqMat amplitude{rig.height, rig.width, ZQ_MAT_TYPE_16U, 1, speckle.data(), 0};
    // The fill value 7 lets the comparison below notice any write into this buffer.
    std::vector<uint16_t> receive(speckle.size(), 7);  // the SDK's depth buffer, never written
    ZqMat depth{rig.height, rig.width, ZQ_MAT_TYPE_16U, 1, receive.data(), 0};
    EXPECT_EQ(Dp().R6Recon(h, params, &amplitude, &depth), ZQ_DP_OK);
    // The call replaces the data pointer in the ZqMat rather than filling the memory it pointed
    // to.
    EXPECT_NE(depth.data, receive.data()) << "the rebuilt depth is the library's";
    EXPECT_EQ(depth.rows, rig.height);
    EXPECT_EQ(depth.cols, rig.width);
    EXPECT_EQ(depth.type, ZQ_MAT_TYPE_16U);
    EXPECT_EQ(depth.channels, 1);
    EXPECT_EQ(receive, std::vector<uint16_t>(speckle.size(), 7));
    const uint16_t* p = static_cast<const uint16_t*>(depth.data);
    // Copied because the memory belongs to the library and a later call on the handle may fill it
    // anew. A null answer becomes an empty vector, which then fails the callers' checks instead of
    // being read.
    return depth.data == nullptr ? std::vector<uint16_t>() : std::vector<uint16_t>(p, p + speckle.size());
}

// The share of pixels with depth, and the worst relative error among them.
void Judge(const std::vector<uint16_t>& depth, double distance, double* valid, double* worst) {
    int count = 0;
    *worst = 0.0;
    // An image with no depth at all leaves worst at 0, which looks perfect; the share of valid
    // pixels has to be judged along with it.
    for (uint16_t z : depth) {
        if (z != 0) {
            ++count;
            *worst = std::max(*worst, std::fabs(z - distance) / distance);
        }
    }
    *valid = depth.empty() ? 0.0 : double(count) / depth.size();
}

// A wall nearer than the reference and one farther: rebuilt within 2 % over
// the whole area with depth, which covers most of the image (a border as
// wide as the search is lost).
TEST(Speckle, PlanesAtOtherDistancesAreRebuiltWithin2Percent) {
    SpeckleCamera camera;
    void* h = nullptr;
    ASSERT_EQ(camera.Init(&h), ZQ_DP_OK);
    ASSERT_NE(h, nullptr);
    for (double distance : {800.0, 1400.0}) {
        SCOPED_TRACE(testing::Message() << "wall at " << distance << " mm");
        std::vector<uint16_t> speckle = zqemu::RenderSpecklePlane(camera.rig, distance);
        // Rebuild takes the image by a non-const reference, so a copy is kept to show that no
        // sample changed.
        const std::vector<uint16_t> given = speckle;
        const std::vector<uint16_t> depth = Rebuild(h, speckle, camera.rig);
        EXPECT_EQ(speckle, given) << "the speckle image is only read";
        double valid = 0.0;
        double worst = 0.0;
        Judge(depth, distance, &valid, &worst);
        EXPECT_GT(valid, 0.7);
        // Relative to the true distance: 16 mm for the wall at 800 mm, 28 mm for the one at 1400
        // mm.
        EXPECT_LT(worst, 0.02);
    }
}

// The SDK sets up again at every settings change, and hands the rebuilt
// depth on to SetSrcImage: the same handle, the same result; a failed set-up
// keeps the one before.
TEST(Speckle, SetUpAgainIsTheSameAndAFailedOneKeepsTheLast) {
    SpeckleCamera camera;
    void* h = nullptr;
    ASSERT_EQ(camera.Init(&h), ZQ_DP_OK);
    std::vector<uint16_t> speckle = zqemu::RenderSpecklePlane(camera.rig, 1200.0);
    const std::vector<uint16_t> first = Rebuild(h, speckle, camera.rig);
    // Init receives the existing handle through this copy, so h stays as it was for the
    // comparison.
    void* same = h;
    ASSERT_EQ(camera.Init(&same), ZQ_DP_OK);
    EXPECT_EQ(same, h);
    EXPECT_EQ(Rebuild(h, speckle, camera.rig), first);

    ZqMat amplitude{camera.rig.height, camera.rig.width, ZQ_MAT_TYPE_16U, 1, speckle.data(), 0};
    // Starts without a buffer of its own; R6Recon puts the library's image in it, which goes on to
    // SetSrcImage as the source depth.
    ZqMat depth = kNoImage;
    ASSERT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &amplitude, &depth), ZQ_DP_OK);
    ASSERT_EQ(Dp().SetSrcImage(h, depth, amplitude, kNoImage), ZQ_DP_OK);
    ZqMat out = kNoImage;
    ASSERT_EQ(Dp().GetDstImage(h, &out, nullptr, nullptr), ZQ_DP_OK);
    // The same address, not just equal samples: with no filter set here, the rebuilt depth comes
    // out where it was made.
    EXPECT_EQ(out.data, depth.data);

    // Only the reference name is changed; the configuration file is still good, so the refusal
    // comes from the missing file.
    camera.reference = "missing.pgm";
    EXPECT_EQ(camera.Init(&same), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Rebuild(h, speckle, camera.rig), first) << "the last good set-up stays";
}

// Here config and reference are the contents of the two files, not their paths; result is the code
// the set-up must return.
struct FileCase {
    const char* what;
    std::string config;
    std::string reference;
    int result;
};

TEST(Speckle, FilesAreChecked) {
    const zqemu::SpeckleRig rig;
    const std::string config = zqemu::SpeckleConfigJson(rig);
    const std::string reference = Bytes(zqemu::SpeckleReferencePgm(rig));
    const std::string head = "P5\n800 672\n65535\n";
    // The cases below repeat 800 x 672 in literal text; this stops the test if the rig's size or
    // the header's layout no longer matches them.
    ASSERT_EQ(reference.compare(0, head.size(), head), 0);
    std::string eight_bit = "P5\n# 8 bits\n800 672\n255\n";
    // Walks the samples after the header two bytes at a time, high byte first as PGM stores them.
    for (size_t i = head.size(); i + 1 < reference.size(); i += 2) {
        // Bytes 0x03 and 0xE8 make 1000, which becomes 62 in the 8-bit file; samples from 4080 up
        // become 255.
        const int sample = (static_cast<uint8_t>(reference[i]) << 8) | static_cast<uint8_t>(reference[i + 1]);
        eight_bit.push_back(static_cast<char>(std::min(255, sample / 16)));
    }
    // Swaps one value in the configuration text, from the key's quote to the next comma or closing
    // brace. It suits plain values only, and the key must be there with its colon directly behind
    // it: otherwise replace throws std::out_of_range.
    auto with = [&](const std::string& key, const std::string& value) {
        std::string text = config;
        const size_t at = text.find("\"" + key + "\":");
        const size_t end = text.find_first_of(",}", at);
        return text.replace(at, end - at, "\"" + key + "\":" + value);
    };
    // Each faulty case changes one file and leaves the other good, so the code has one cause.
    // Well-formed files of a different size give ZQ_DP_E_SIZE; damaged files or unusable values
    // give ZQ_DP_E_ARGUMENT.
    const std::vector<FileCase> cases = {
        {"the emulator's pair", config, reference, ZQ_DP_OK},
        {"an 8-bit reference with a comment", config, eight_bit, ZQ_DP_OK},
        {"the reference cut short", config, reference.substr(0, reference.size() - 1), ZQ_DP_E_ARGUMENT},
        {"a reference that is no PGM", config, "P2\n800 672\n255\n0 0 0", ZQ_DP_E_ARGUMENT},
        {"a reference of another size", config, "P5\n400 672\n255\n" + std::string(400 * 672, '\x40'), ZQ_DP_E_SIZE},
        {"a huge announced reference", config, "P5\n99999 99999\n255\n", ZQ_DP_E_ARGUMENT},
        {"a configuration of another size", with("width", "640"), reference, ZQ_DP_E_SIZE},
        {"a configuration that is not JSON", "baseline=50", reference, ZQ_DP_E_ARGUMENT},
        {"no baseline", with("baseline", "null"), reference, ZQ_DP_E_ARGUMENT},
        {"a baseline of 0", with("baseline", "0"), reference, ZQ_DP_E_ARGUMENT},
        {"an even block size", with("block_size", "10"), reference, ZQ_DP_E_ARGUMENT},
        {"a negative reference distance", with("reference_distance", "-1000"), reference, ZQ_DP_E_ARGUMENT},
    };
    double k[9] = {rig.focal_length, 0, rig.cx(), 0, rig.focal_length, rig.cy(), 0, 0, 1};
    double d[5] = {};
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("c.json", c.config);
        WriteFile("r.pgm", c.reference);
        // Null again for each case, so a handle made by a good case cannot pass for one made by a
        // refused case.
        void* h = nullptr;
        EXPECT_EQ(Dp().R6InitHandle(&h, k, d, R6InitParams{800, 672, 0, "c.json", "r.pgm", 0}), c.result);
        EXPECT_EQ(h != nullptr, c.result == ZQ_DP_OK) << "a handle only for a good set-up";
    }
    // Images shorter than a block, consistent in themselves: nothing could be matched.
    WriteFile("c.json", with("height", "4"));
    // Configuration, reference and parameters all say 4 rows, so no size mismatch can be the cause
    // of the refusal.
    WriteFile("r.pgm", "P5\n800 4\n255\n" + std::string(800 * 4, '\x40'));
    void* h = nullptr;
    EXPECT_EQ(Dp().R6InitHandle(&h, k, d, R6InitParams{800, 4, 0, "c.json", "r.pgm", 0}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Dp().R6InitHandle(&h, k, d, R6InitParams{800, 672, 0, nullptr, "r.pgm", 0}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().R6InitHandle(&h, k, d, R6InitParams{800, 672, 0, "", "r.pgm", 0}), ZQ_DP_E_ARGUMENT);
    EXPECT_EQ(Dp().R6InitHandle(nullptr, k, d, R6InitParams{800, 672, 0, "c.json", "r.pgm", 0}), ZQ_DP_E_ARGUMENT);
}

// A comment may follow the maxval; the line end that closes it is the blank
// before the samples, so the samples read are the same as without it.
TEST(Speckle, ACommentAfterTheMaxvalLeavesTheSamplesInPlace) {
    SpeckleCamera camera;
    void* h = nullptr;
    ASSERT_EQ(camera.Init(&h), ZQ_DP_OK);
    std::vector<uint16_t> speckle = zqemu::RenderSpecklePlane(camera.rig, 1200.0);
    // The result with the uncommented file is the yardstick; samples read even one byte off would
    // give another reference image.
    const std::vector<uint16_t> plain = Rebuild(h, speckle, camera.rig);

    const std::string reference = Bytes(zqemu::SpeckleReferencePgm(camera.rig));
    const std::string head = "P5\n800 672\n65535\n";
    ASSERT_EQ(reference.compare(0, head.size(), head), 0);
    const std::string samples = reference.substr(head.size());
    // One comment with text and one that is empty, both starting directly behind the maxval.
    for (const char* commented : {"P5\n800 672\n65535# taken at 1000 mm\n", "P5\n800 672\n65535#\n"}) {
        SCOPED_TRACE(commented);
        camera.reference = "commented.pgm";
        WriteFile(camera.reference, commented + samples);
        // A null handle asks for a separate set-up, so the result compared below cannot come from
        // the reference already held by h.
        void* other = nullptr;
        ASSERT_EQ(camera.Init(&other), ZQ_DP_OK);
        EXPECT_EQ(Rebuild(other, speckle, camera.rig), plain);
        // The same comment with a sample missing is cut short.
        WriteFile(camera.reference, commented + samples.substr(0, samples.size() - 2));
        // Cleared so that the cut file meets a fresh set-up and not one that already holds good
        // data.
        other = nullptr;
        EXPECT_EQ(camera.Init(&other), ZQ_DP_E_ARGUMENT);
    }
}

// The matched block slides over the image only when it is smaller than it
// both ways: a block as tall or as wide as the image is refused at set-up,
// never accepted to fail every frame after.
TEST(Speckle, ABlockMustBeSmallerThanTheImage) {
    struct ShapeCase {
        int width;
        int height;
        int block;
        int result;
    };
    // Sizes on both sides of the limit: with a block of 11, a height of 11 is refused and 12
    // accepted. The last case has the width as the short side.
    const ShapeCase cases[] = {
        {200, 11, 11, ZQ_DP_E_ARGUMENT}, {200, 12, 11, ZQ_DP_OK},         {200, 5, 5, ZQ_DP_E_ARGUMENT},
        {200, 6, 5, ZQ_DP_OK},           {11, 200, 11, ZQ_DP_E_ARGUMENT},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", block " << c.block);
        zqemu::SpeckleRig rig;
        rig.width = c.width;
        rig.height = c.height;
        rig.block_size = c.block;
        // The constructor writes files for this very rig, so their sizes agree with the parameters
        // and the block is all that can be refused.
        SpeckleCamera camera(rig);
        void* h = nullptr;
        const int result = camera.Init(&h);
        EXPECT_EQ(result, c.result);
        // An accepted shape must also get through a frame; only the return code is checked, as
        // such a thin image says little about depth.
        if (result == ZQ_DP_OK) {
            std::vector<uint16_t> speckle = zqemu::RenderSpecklePlane(camera.rig, 1000.0);
            ZqMat amplitude{c.height, c.width, ZQ_MAT_TYPE_16U, 1, speckle.data(), 0};
            ZqMat depth = kNoImage;
            EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &amplitude, &depth), ZQ_DP_OK);
        }
    }
}

// A path that names no regular file is refused at once: a pipe nobody
// writes to must not hold the set-up (nor the thread that calls it).
TEST(Speckle, OnlyRegularFilesAreRead) {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char folder[] = "zq_dp_files_XXXXXX";  // below the test's own folder
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string base(folder);
    const zqemu::SpeckleRig rig;
    const std::string config = base + "/r6_config.json";
    const std::string reference = base + "/reference.pgm";
    const std::string pipe = base + "/pipe";
    const std::string directory = base + "/folder";
    WriteFile(config, zqemu::SpeckleConfigJson(rig));
    WriteFile(reference, Bytes(zqemu::SpeckleReferencePgm(rig)));
    // Opening a pipe for reading normally blocks until some process opens it for writing, and here
    // none does.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    struct PathCase {
        const char* what;
        std::string config;
        std::string reference;
    };
    // Each case pairs one path that is no regular file with a good one for the other file.
    // /dev/zero opens at once but never reaches an end.
    const PathCase cases[] = {
        {"a pipe for the configuration", pipe, reference},
        {"a pipe for the reference", config, pipe},
        {"a folder for the configuration", directory, reference},
        {"a device for the reference", config, "/dev/zero"},
    };
    double k[9] = {rig.focal_length, 0, rig.cx(), 0, rig.focal_length, rig.cy(), 0, 0, 1};
    double d[5] = {};
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        void* h = nullptr;
        // Holds pointers into the strings of c, which stay alive until result.get() has returned.
        const R6InitParams params{rig.width, rig.height, 0, c.config.c_str(), c.reference.c_str(), 0};
        // Runs on its own thread so that a blocked set-up can be noticed. The lambda refers to h
        // and params of this iteration, so the call must be finished before the iteration ends.
        std::future<int> result =
            std::async(std::launch::async, [&]() -> int { return Dp().R6InitHandle(&h, k, d, params); });
        if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the set-up waits for a writer";
            // Open and close the writing end: the reader sees the end and returns.
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            // A non-blocking open for writing fails when nobody has the pipe open for reading;
            // then there is nothing to close.
            if (writer >= 0) {
                ::close(writer);
            }
        }
        // Waits for the thread to finish, so h may be read afterwards.
        EXPECT_EQ(result.get(), ZQ_DP_E_ARGUMENT);
        EXPECT_EQ(h, nullptr);
    }
    // The counter-check: the same two regular files are accepted, so the refusals above were due
    // to the paths put in their place.
    void* h = nullptr;
    const R6InitParams good{rig.width, rig.height, 0, config.c_str(), reference.c_str(), 0};
    EXPECT_EQ(Dp().R6InitHandle(&h, k, d, good), ZQ_DP_OK) << "the regular files themselves are read";
    // The folders can only be removed when empty, so the files and the pipe go first and the outer
    // folder last.
    for (const std::string& path : {config, reference, pipe}) {
        ::unlink(path.c_str());
    }
    ::rmdir(directory.c_str());
    ::rmdir(folder);
}

// 16-bit speckle samples at an odd address cannot be read as such: refused.
TEST(Speckle, ASixteenBitImageAtAnOddAddressIsRefused) {
    SpeckleCamera camera;
    void* h = nullptr;
    ASSERT_EQ(camera.Init(&h), ZQ_DP_OK);
    // One sample more than the image needs, so that the view shifted by one byte still ends inside
    // the storage.
    std::vector<uint16_t> storage(size_t(camera.rig.width) * camera.rig.height + 1, 1000);
    // The vector's storage is aligned for uint16_t, so one byte further on is always an odd
    // address.
    void* at = reinterpret_cast<uint8_t*>(storage.data()) + 1;
    ZqMat odd{camera.rig.height, camera.rig.width, ZQ_MAT_TYPE_16U, 1, at, 0};
    ZqMat depth = kNoImage;
    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &odd, &depth), ZQ_DP_E_ARGUMENT);
    // The refused call leaves the output without an image.
    EXPECT_EQ(depth.data, nullptr);
}

// What the SDK passes per frame: null for a stream that is off.
TEST(Speckle, FrameArguments) {
    SpeckleCamera camera;
    void* h = nullptr;
    ASSERT_EQ(camera.Init(&h), ZQ_DP_OK);
    std::vector<uint16_t> speckle = zqemu::RenderSpecklePlane(camera.rig, 1000.0);
    ZqMat amplitude{camera.rig.height, camera.rig.width, ZQ_MAT_TYPE_16U, 1, speckle.data(), 0};
    ZqMat depth = kNoImage;
    ASSERT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &amplitude, &depth), ZQ_DP_OK);
    // Kept apart from depth, which later calls receive; the check further down looks at the same
    // memory again.
    const void* answer = depth.data;
    const std::vector<uint16_t> before(static_cast<const uint16_t*>(answer),
                                       static_cast<const uint16_t*>(answer) + speckle.size());

    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), nullptr, &depth), ZQ_DP_E_ARGUMENT) << "no speckle image";
    // A wall at another distance, so that a frame computed in spite of the missing output would
    // change the samples held at answer.
    std::vector<uint16_t> other = zqemu::RenderSpecklePlane(camera.rig, 600.0);
    ZqMat other_amplitude{camera.rig.height, camera.rig.width, ZQ_MAT_TYPE_16U, 1, other.data(), 0};
    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &other_amplitude, nullptr), ZQ_DP_OK) << "depth is off";
    EXPECT_EQ(std::vector<uint16_t>(static_cast<const uint16_t*>(answer),
                                    static_cast<const uint16_t*>(answer) + speckle.size()),
              before)
        << "nothing computed";

    // Half the rows of the same samples: the type is right and only the size differs, hence the
    // other error code.
    ZqMat small{camera.rig.height / 2, camera.rig.width, ZQ_MAT_TYPE_16U, 1, speckle.data(), 0};
    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &small, &depth), ZQ_DP_E_SIZE);
    ZqMat colour{camera.rig.height, camera.rig.width, ZQ_MAT_TYPE_8U, 3, speckle.data(), 0};
    EXPECT_EQ(Dp().R6Recon(h, ZqSpeckleReconDefaults(), &colour, &depth), ZQ_DP_E_ARGUMENT);
    TofSpeckleReconParam bad = ZqSpeckleReconDefaults();
    // A range with no extent is refused, not only one turned round.
    bad.max_depth = bad.min_depth;
    EXPECT_EQ(Dp().R6Recon(h, bad, &amplitude, &depth), ZQ_DP_E_ARGUMENT);
    bad = ZqSpeckleReconDefaults();
    // An even window has no middle pixel.
    bad.median_size = 4;
    EXPECT_EQ(Dp().R6Recon(h, bad, &amplitude, &depth), ZQ_DP_E_ARGUMENT);
    bad = ZqSpeckleReconDefaults();
    bad.min_depth = 0.5f;
    EXPECT_EQ(Dp().R6Recon(h, bad, &amplitude, &depth), ZQ_DP_E_ARGUMENT);
    // Raises the minimum from the 0.5 just refused, so the range itself is in order and only the
    // shift it calls for remains as the cause.
    bad.min_depth = 1.0f;
    bad.max_depth = 2.0f;  // a shift wider than the image
    EXPECT_EQ(Dp().R6Recon(h, bad, &amplitude, &depth), ZQ_DP_E_ARGUMENT);

    // A narrower depth range than the SDK's: depths outside it become 0.
    TofSpeckleReconParam near = ZqSpeckleReconDefaults();
    near.max_depth = 900.0f;
    // A size of 0 is accepted, unlike 4, as the ZQ_DP_OK expected in Rebuild shows.
    near.median_size = 0;
    const std::vector<uint16_t> none = Rebuild(h, speckle, camera.rig, near);
    double valid = 1.0;
    double worst = 0.0;
    Judge(none, 1000.0, &valid, &worst);
    // Judged by share and not as exactly none: up to 1 % of the pixels may still find a false
    // match inside the range.
    EXPECT_LT(valid, 0.01) << "a wall at 1000 mm lies outside 200 to 900 mm";
}

}  // namespace
}  // namespace zqdptest
