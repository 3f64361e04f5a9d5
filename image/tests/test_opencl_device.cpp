// Compute devices, the device manager and kernel launch, with no OpenCL runtime and on the fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/OpenCL/OCLMemoryPools.h"
#include "image/OpenCL/QVWarpShader.h"
#include "testsupport/opencl_fakes.h"

namespace {

namespace fake = vtest::fake;

// Seventeen callers (16 threads and the test's own) put the same questions with no device bound.
// Each question adds 1 for an answer other than "none", so a single wrong answer in one thread
// leaves the final sum above 0.
TEST(NoRuntime, EveryDeviceQuestionAnswersNoneFromEveryThread) {
  std::atomic<int> answers{0};
  auto ask = [&] {
    int any = 0;
    any += DeviceManager::CurrentDevice() != nullptr;
    // The index form of "none" is -1; 0 would be a real device slot.
    any += DeviceManager::CurrentDeviceIndex() != -1;
    any += OCLDeviceReady();
    any += OCLCurrentQueue() != nullptr;
    any += OCLCurrentContext() != nullptr;
    any += OCLCurrentMemoryPool() != nullptr;
    any += OCLCurrentImagePool() != nullptr;
    // The ranges run one past both ends of the valid channels 1 to 4 and types 0 to 3, so
    // out-of-range values are asked as well.
    for (int c = 0; c <= 5; ++c)
      for (int t = -1; t <= 4; ++t) any += OCLImageFormatSupported(c, t);
    // This call has no answer to count; it only has to return when there is no queue to finish.
    OCLFinishCurrentQueue();
    answers += any;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(ask);
  ask();
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), 0);

  // The load-time warp shader holders are unbuilt and their semaphore available.
  for (int k = 0; k < kWarpMeshShaderKinds; ++k) EXPECT_EQ(gWarpMeshShaders[k][0].built, 0);
  EXPECT_EQ(gWarpSecondPassShaders[1][kWarpShaderDevices - 1].built, 0);
  EXPECT_EQ(gWarpSecondPassShaders[1][kWarpShaderDevices - 1].programId, 0u);
  // Wait comes back at once only if the semaphore is free, and a taken one would hang the test
  // here. The Post hands it back for later users.
  gWarpShaderSemaphore.Wait();
  gWarpShaderSemaphore.Post();
}

// Reset has to work on a manager that never held a device. Every call unregisters the window
// class, even when no window was opened, so the two explicit resets and the one in the destructor
// count to 3.
TEST(NoRuntime, ResetOnAFreshManagerIsHarmlessAndUnregistersTheClass) {
  fake::InstallWindowSystem();
  fake::InstallGL();
  {
    // The manager lives in an inner block so that its destructor still runs on the fakes, which
    // are only taken out afterwards.
    auto manager = std::make_unique<DeviceManager>();
    manager->Reset();
    manager->Reset();
    EXPECT_EQ(fake::Window().unregisterCalls, 2);
    EXPECT_EQ(fake::Window().lastClass, "TalvixWindowClass");
    EXPECT_EQ(fake::Window().otherCalls, 0);
    EXPECT_TRUE(fake::Window().log.empty()); // nothing else was released
    EXPECT_EQ(fake::GLState().calls, 0);
    EXPECT_EQ(manager->primaryCount + manager->secondaryCount, 0);
    // An unbound slot holds -1, since 0 would name the first device. The last slot is checked to
    // show that the table is filled to its end.
    EXPECT_EQ(manager->threadDeviceIndex[255], -1);
    // Still usable: a binding made after the resets is found again.
    SetThreadDevice(manager.get(), &manager->secondary[3]);
    // The thread takes the first free slot, 0, and the stored index is the device's position in
    // the secondary array, here 3.
    EXPECT_EQ(manager->threadDeviceIndex[0], 3);
  } // the destructor resets once more
  EXPECT_EQ(fake::Window().unregisterCalls, 3);
  SetWindowSystemFunctions(nullptr);
  SetGLFunctions(nullptr);
  // With the default "no window" answers a reset runs as well.
  gDeviceManager->Reset();
  gDeviceManager->Reset();
  EXPECT_EQ(DeviceManager::CurrentDevice(), nullptr);
}

// Device lookup goes by calling thread. The fake device binds only the thread that creates it, so
// other threads fall back to the default device, and their index stays -1 even when a default
// exists.
TEST(DeviceBindingOnFake, ThreadsSeeTheirOwnDeviceAndIndex) {
  fake::Device device;
  EXPECT_EQ(DeviceManager::CurrentDevice(), device.device);
  EXPECT_EQ(DeviceManager::CurrentDeviceIndex(), 0);
  EXPECT_TRUE(OCLDeviceReady());
  EXPECT_EQ(OCLCurrentQueue(), fake::Queue());
  EXPECT_TRUE(OCLImageFormatSupported(4, 3));
  // The table is indexed by type first and then by channels minus one, so clearing [2][0] turns
  // off the query for 1 channel of type 2. The next two queries, 0 channels and type 4, lie
  // outside the table and must be refused without reading it.
  device->imageFormats[2][0] = 0;
  EXPECT_FALSE(OCLImageFormatSupported(1, 2));
  EXPECT_FALSE(OCLImageFormatSupported(0, 2));
  EXPECT_FALSE(OCLImageFormatSupported(1, 4));
  // Another thread is not in the table: it gets the default device (none) and index -1.
  std::thread other([] {
    EXPECT_EQ(DeviceManager::CurrentDevice(), nullptr);
    EXPECT_EQ(DeviceManager::CurrentDeviceIndex(), -1);
  });
  other.join();
  // The default is a plain pointer with no entry in the thread table, which is why the thread
  // below gets a device but still index -1.
  gDeviceManager->defaultDevice = &gDeviceManager->primary[0];
  std::thread withDefault([] {
    EXPECT_EQ(DeviceManager::CurrentDevice(), &gDeviceManager->primary[0]);
    EXPECT_EQ(DeviceManager::CurrentDeviceIndex(), -1);
    EXPECT_FALSE(OCLDeviceReady()); // the default device was never made ready
  });
  withDefault.join();
}

// The launches below pass names through distinct objects so that each is its own cache entry.
const char kCopy[] = "OCLImageRectCopy";

// The kernel cache compares the address of the name, not its text. A name pointer must therefore
// keep its address for as long as hits are expected, and equal text elsewhere takes up a place of
// its own.
TEST(KernelCache, HitsByAddressGrowsAndKeepsTheLastPlace) {
  fake::Device device;
  size_t global[2] = {4, 3};
  device->RunKernel(kCopy, 2, nullptr, global, nullptr, 0);
  device->RunKernel(kCopy, 2, nullptr, global, nullptr, 0);
  EXPECT_EQ(fake::State().createKernelCalls, 1);
  EXPECT_EQ(device->kernelCount, 1);
  // The same text at another address is another entry.
  std::string sameText = kCopy;
  device->RunKernel(sameText.c_str(), 2, nullptr, global, nullptr, 0);
  EXPECT_EQ(device->kernelCount, 2);
  EXPECT_EQ(fake::State().launches.size(), 3u);

  // The list is complete before an address is taken from it, because growing the vector can move
  // the characters and change the cache keys.
  std::vector<std::string> names;
  for (int i = 0; i < kKernelCacheSize + 1; ++i) names.push_back("OCLKernel" + std::to_string(i));
  // FindKernel expects its caller to hold the device lock, unlike RunKernel, which takes and frees
  // it itself.
  device->lock.Lock();
  // Two places are already taken, by kCopy and its copy. The loop adds kKernelCacheSize - 3 more,
  // which leaves exactly one place free.
  for (int i = 2; i < kKernelCacheSize - 1; ++i) device->FindKernel(names[i].c_str(), nullptr);
  device->lock.Unlock();
  ASSERT_EQ(device->kernelCount, kKernelCacheSize - 1);
  // The kernel that takes the last place is created, kept and launched.
  const char* last = names[kKernelCacheSize - 1].c_str();
  EXPECT_NO_THROW(device->RunKernel(last, 2, nullptr, global, nullptr, 0));
  EXPECT_EQ(device->kernelCount, kKernelCacheSize);
  // The count is kept from here on: neither the repeated hit on the last place nor the refused
  // names below may create another kernel.
  int creates = fake::State().createKernelCalls;
  EXPECT_NO_THROW(device->RunKernel(last, 2, nullptr, global, nullptr, 0));
  // A further name fails at every launch, without creating anything.
  const char* beyond = names[kKernelCacheSize].c_str();
  // The second attempt shows that the first refusal left no entry behind that a later launch could
  // hit.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      device->RunKernel(beyond, 2, nullptr, global, nullptr, 0);
      ADD_FAILURE() << "a full cache launched";
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrNoDevice);
    }
  }
  EXPECT_EQ(fake::State().createKernelCalls, creates);
  device->lock.Lock();
  EXPECT_THROW(device->FindKernel(beyond, nullptr), PLErr);
  device->lock.Unlock();
  // A lock word of 0 means the lock is free, so neither the refused launches nor the manual
  // locking left it held.
  EXPECT_EQ(device->lock.lockWord.load(), 0u);
}

// The two causes differ only at the lookup: FindKernel throws kPLErrInvalid without programs and
// kPLErrNoDevice when no program has the kernel. RunKernel reports kPLErrNoDevice for both, and
// frees its lock before the error leaves it.
TEST(KernelLaunch, MissingProgramOrKernelGives11AndFreesTheLock) {
  fake::Device device;
  size_t global[2] = {2, 2};
  struct Case {
    const char* what;
    int programs;
    cl_program program;
    int32_t lookupCode;
  } cases[] = {
      {"no program", 0, nullptr, kPLErrInvalid},
      {"program without the kernel", 1, fake::NewProgram({"OCLOther"}), kPLErrNoDevice},
  };
  for (const Case& c : cases) {
    device->programCount = c.programs;
    device->programs[0] = c.program;
    try {
      device->RunKernel(kCopy, 2, nullptr, global, nullptr, 0);
      ADD_FAILURE() << c.what;
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrNoDevice) << c.what;
    }
    EXPECT_EQ(device->lock.lockWord.load(), 0u) << c.what;
    // Here the test owns the lock. FindKernel does not free it when it throws, so the unlock after
    // the catch is needed on that path too.
    device->lock.Lock();
    try {
      device->FindKernel(kCopy, nullptr);
      ADD_FAILURE() << c.what;
    } catch (PLErr e) {
      EXPECT_EQ(e, c.lookupCode) << c.what;
    }
    device->lock.Unlock();
  }
  EXPECT_TRUE(fake::State().launches.empty());
  // The second program holds it: programs are tried in order.
  device->programs[1] = fake::NewProgram({kCopy});
  // The first program is still the one holding only OCLOther, so this launch succeeds only if the
  // search goes on after a miss.
  device->programCount = 2;
  EXPECT_NO_THROW(device->RunKernel(kCopy, 2, nullptr, global, nullptr, 0));
  EXPECT_EQ(fake::State().launches.size(), 1u);
}

// After the count, arguments come as pairs of address and size. Passing addresses keeps a float at
// 4 bytes, where a float passed by value through a variadic call would widen to a double.
TEST(KernelLaunch, ArgumentsGoInOrderAndFailuresFreeTheLock) {
  fake::Device device;
  cl_mem image = fake::NewBufferObject(4);
  int32_t n = -7;
  float f = 0.25f;
  size_t global[2] = {5, 6};
  device->RunKernel(kCopy, 2, nullptr, global, nullptr, 4, &device->samplers[0], sizeof(cl_sampler),
                    &image, sizeof(image), &n, sizeof(n), &f, sizeof(f));
  const auto& args = fake::State().args;
  ASSERT_EQ(args.size(), 4u);
  // The sampler and the image are handles, passed as pointers of 8 bytes on a 64-bit build; the
  // int and the float take 4 each.
  const size_t sizes[] = {8, 8, 4, 4};
  for (cl_uint i = 0; i < 4; ++i) {
    EXPECT_EQ(args[i].index, i);
    EXPECT_EQ(args[i].size, sizes[i]);
  }
  EXPECT_EQ(fake::ArgValue<cl_sampler>(args[0]), device->samplers[0]);
  EXPECT_EQ(fake::ArgValue<cl_mem>(args[1]), image);
  EXPECT_EQ(fake::ArgValue<int32_t>(args[2]), -7);
  EXPECT_EQ(fake::ArgValue<float>(args[3]), 0.25f);
  const fake::Launch& launch = fake::State().launches.at(0);
  EXPECT_EQ(launch.dimensions, 2u);
  EXPECT_EQ(launch.global, (std::vector<size_t>{5, 6}));
  // The null offset and local size reach the enqueue as null instead of being replaced by arrays
  // of zeros.
  EXPECT_FALSE(launch.offset);
  EXPECT_FALSE(launch.local);

  // The second argument is refused, so the launch stops before the enqueue: the number of launches
  // stays at 1 and the lock is free again.
  fake::State().failSetArgIndex = 1;
  EXPECT_THROW(
      device->RunKernel(kCopy, 2, nullptr, global, nullptr, 2, &n, sizeof(n), &n, sizeof(n)),
      PLErr);
  EXPECT_EQ(device->lock.lockWord.load(), 0u);
  EXPECT_EQ(fake::State().launches.size(), 1u);
  fake::State().failSetArgIndex = -1;
  fake::State().failEnqueue = 1;
  EXPECT_THROW(device->RunKernel(kCopy, 1, nullptr, global, nullptr, 0), PLErr);
  EXPECT_EQ(device->lock.lockWord.load(), 0u);
  // More arguments than the launcher keeps inline.
  std::vector<int32_t> values(40, 3);
  // Each entry points into values, which must not be resized before the launch has read it.
  std::vector<KernelArg> many;
  for (int32_t& v : values) many.push_back({&v, sizeof(v)});
  fake::State().args.clear();
  device->RunKernelArgs(kCopy, 1, nullptr, global, nullptr, 40, many.data());
  EXPECT_EQ(fake::State().args.size(), 40u);
}

// A launch forces a finish when more than 2000 ms have passed since the last forced finish, not
// since the last launch. At 7001 the distance is 7001 - 5000 = 2001, so it finishes, although the
// launch before was only 1 ms earlier.
TEST(KernelLaunch, QueueIsFinishedWhenTwoSecondsPassedSinceTheLastForcedFinish) {
  fake::Device device;
  size_t global[1] = {1};
  struct Step {
    uint32_t now;
    bool finishes;
  } steps[] = {
      {5000, true},                        // the stored time starts at 0
      {6000, false},        {7000, false}, // exactly 2000 ms is not more than 2000
      {7001, true},         {7002, false},
      {0xFFFFFF00u, true}, // the timer wraps around: the difference is taken unsigned
      {0x00000600u, false}, {0x00000750u, true},
  };
  // Around the wrap the stored time is 0xFFFFFF00. At 0x600 the unsigned difference is 0x700, or
  // 1792 ms, which is too short; at 0x750 it is 0x850, or 2128 ms, and the queue is finished.
  for (const Step& s : steps) {
    fake::Window().clock = s.now;
    int before = fake::State().finishes;
    device->RunKernel(kCopy, 1, nullptr, global, nullptr, 0);
    EXPECT_EQ(fake::State().finishes - before, s.finishes ? 1 : 0) << s.now;
  }
  // A failed launch does not count as work to finish.
  fake::Window().clock = 0x00010000u;
  fake::State().failEnqueue = 1;
  int before = fake::State().finishes;
  EXPECT_THROW(device->RunKernel(kCopy, 1, nullptr, global, nullptr, 0), PLErr);
  EXPECT_EQ(fake::State().finishes, before);
}

// Creating the window takes several steps, and a failure at one of them must undo those before it.
// The open counts show that nothing leaks, and the outputs must be null so that a caller cannot go
// on with half a window.
TEST(HiddenWindow, EveryFailingStepLeavesNothingOpen) {
  fake::InstallWindowSystem();
  WinWindow sentinelWindow = fake::NewWindowHandle();
  WinDC sentinelDC = fake::NewDCHandle();
  WinGLContext sentinelContext = fake::NewContextHandle();
  for (int step = 0; step <= 5; ++step) {
    fake::Window().failStep = step;
    // The outputs start as non-null handles, so the null checks prove that the failing call wrote
    // them.
    WinWindow w = sentinelWindow;
    WinDC dc = sentinelDC;
    WinGLContext c = sentinelContext;
    EXPECT_FALSE(CreateHiddenGLWindow(&w, &c, &dc)) << step;
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(dc, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(fake::Window().windowsOpen, 0) << step;
    EXPECT_EQ(fake::Window().dcsOpen, 0) << step;
    EXPECT_EQ(fake::Window().contextsOpen, 0) << step;
  }
  fake::Window().failStep = -1;
  WinWindow w = nullptr;
  WinDC dc = nullptr;
  WinGLContext c = nullptr;
  ASSERT_TRUE(CreateHiddenGLWindow(&w, &c, &dc));
  EXPECT_TRUE(w && dc && c);
  EXPECT_EQ(fake::Window().lastClass, "TalvixWindowClass");
  EXPECT_EQ(fake::Window().lastTitle, "GL");
  EXPECT_EQ(fake::Window().lastExStyle, 0x00040000u);
  EXPECT_EQ(fake::Window().lastStyle, 0x06CF0000u);
  EXPECT_EQ(fake::Window().lastWidth, 100);
  EXPECT_EQ(fake::Window().lastHeight, 100);
  const PixelFormatDescriptor& r = fake::Window().lastRequest;
  EXPECT_EQ(r.size, 40);
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.flags, 0x24u);
  EXPECT_EQ(r.pixelType, 0);
  EXPECT_EQ(r.colorBits, 32);
  EXPECT_EQ(r.depthBits + r.stencilBits + r.alphaBits, 0);
  // Without a context output no context is made.
  int contexts = fake::Window().contextsOpen;
  ASSERT_TRUE(CreateHiddenGLWindow(&w, nullptr, &dc));
  EXPECT_EQ(fake::Window().contextsOpen, contexts);
  SetWindowSystemFunctions(nullptr);

  // With the default answers there is no window at all.
  w = sentinelWindow;
  EXPECT_FALSE(CreateHiddenGLWindow(&w, nullptr, &dc));
  EXPECT_EQ(w, nullptr);
}

// BeginHiddenGL saves what the host has current, opens a hidden window and makes the shared
// context current on its DC. EndHiddenGL puts the saved pair back and closes the window, so the
// two calls must be paired.
TEST(HiddenWindow, BeginAndEndSwitchToTheSharedContextAndBackAndFailuresLeaveNothingOpen) {
  fake::Device device;
  WinDC hostDC = fake::NewDCHandle();
  WinGLContext hostContext = fake::NewContextHandle();
  fake::Window().currentDC = hostDC;
  fake::Window().currentContext = hostContext;
  device->sharedGLContext = fake::NewContextHandle();
  device->BeginHiddenGL();
  EXPECT_EQ(device->savedDC, hostDC);
  EXPECT_EQ(device->savedGLContext, hostContext);
  EXPECT_EQ(fake::Window().currentDC, device->hiddenDC);
  EXPECT_EQ(fake::Window().currentContext, device->sharedGLContext);
  EXPECT_EQ(fake::Window().windowsOpen, 1);
  device->EndHiddenGL();
  EXPECT_EQ(fake::Window().currentDC, hostDC);
  EXPECT_EQ(fake::Window().currentContext, hostContext);
  EXPECT_EQ(fake::Window().windowsOpen, 0);
  EXPECT_EQ(fake::Window().dcsOpen, 0);
  EXPECT_EQ(device->hiddenWindow, nullptr);

  // With the first step failing there is no window to switch to. Begin throws and leaves the
  // device's window fields null, so a later release finds nothing to close.
  fake::Window().failStep = 0;
  try {
    device->BeginHiddenGL();
    ADD_FAILURE() << "no window, yet the switch succeeded";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrNoDevice);
  }
  EXPECT_EQ(device->hiddenWindow, nullptr);
  EXPECT_EQ(device->hiddenDC, nullptr);

  // A switch that fails leaves nothing open and what was current stays current.
  fake::Window().failStep = -1;
  // Now the window opens and only the switch fails, so Begin has to close what it has just opened
  // before it throws.
  fake::Window().failMakeCurrent = 1;
  try {
    device->BeginHiddenGL();
    ADD_FAILURE() << "the switch failed, yet Begin succeeded";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrNoDevice);
  }
  EXPECT_EQ(fake::Window().windowsOpen, 0);
  EXPECT_EQ(fake::Window().dcsOpen, 0);
  EXPECT_EQ(device->hiddenWindow, nullptr);
  EXPECT_EQ(device->hiddenDC, nullptr);
  EXPECT_EQ(fake::Window().currentDC, hostDC);
  EXPECT_EQ(fake::Window().currentContext, hostContext);
  // A hidden window whose switch was never undone goes with the device's release.
  device->BeginHiddenGL();
  EXPECT_EQ(fake::Window().windowsOpen, 1);
  EXPECT_EQ(device->Release(true), 0);
  EXPECT_EQ(fake::Window().windowsOpen, 0);
  EXPECT_EQ(fake::Window().dcsOpen, 0);
  EXPECT_EQ(device->hiddenWindow, nullptr);
}

// The manager's lock is taken before a pool's (Reset destroys the pools under it), so a pool
// must not ask the manager for the device's context while it holds its own lock.
TEST(ImagePoolLocking, TheManagerIsAskedBeforeThePoolLockIsTaken) {
  // The main thread plays Reset by holding the manager's lock while another thread asks the pool
  // for an image. If Get held the pool while waiting for the manager, a real Reset would wait for
  // the pool in turn and neither could go on.
  fake::Device device;
  PLOCLImagePool& pool = *device->imagePool;
  gDeviceManager->lock.Lock(); // as Reset holds it
  std::atomic<bool> done{false};
  std::thread user([&] {
    cl_mem image = nullptr;
    EXPECT_EQ(pool.Get(&image, 4, 4, 64, CL_RGBA, CL_FLOAT), 0);
    pool.Return(image);
    done = true;
  });
  // The pause gives the user time to reach the manager's lock. A thread that starts late has not
  // touched the pool either, so timing alone cannot fail the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The user waits for the manager without holding the pool: Reset could take the pool now.
  EXPECT_EQ(pool.lock.lockWord.load(), 0u);
  EXPECT_FALSE(done.load());
  // The unlock must come before the join, since the user cannot finish while the manager is held.
  gDeviceManager->lock.Unlock();
  user.join();
  EXPECT_TRUE(done.load());
}

// Release works in a fixed order and clears each field as it gives the resource back. A call that
// stopped at a failure can therefore be repeated: it skips what is gone and goes on from the step
// that failed.
TEST(DeviceRelease, GivesResourcesBackInOrderAndStopsAtAFailure) {
  fake::Device device;
  size_t global[1] = {1};
  device->RunKernel(kCopy, 1, nullptr, global, nullptr, 0);
  device->programs[1] = fake::NewProgram({"*"});
  device->programCount = 2;
  device->deviceData[0] = QVMemAlloc(16);
  device->ownsWindow = 1;
  device->ownWindow = fake::NewWindowHandle();
  device->ownDC = fake::NewDCHandle();
  device->ownGLContext = fake::NewContextHandle();
  // The handles above were planted without opening them through the window system, so the open
  // counts are set by hand to let the release bring them back to 0.
  fake::Window().windowsOpen = fake::Window().dcsOpen = fake::Window().contextsOpen = 1;

  // A failing queue release stops there, reports it, and leaves the rest in place.
  fake::State().failReleaseQueue = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(device->Release(true), -1);
  std::string message = testing::internal::GetCapturedStdout();
  // The text up to the colon is fixed. The source line number after it changes with edits to the
  // device code, so it is only checked to be positive.
  const std::string head = "Error: clReleaseCommandQueue failed.(queue)\n"
                           "Location : ..\\OpenCL\\QVOpenCLMultiDevs:";
  ASSERT_EQ(message.compare(0, head.size(), head), 0) << message;
  std::string line = message.substr(head.size());
  ASSERT_GE(line.size(), 2u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_GT(std::stoi(line), 0) << message;
  // Pools, device data and samplers go before the queue and are already gone; kernels, programs
  // and the context come after it and are untouched. The device stops being ready even though the
  // release did not finish.
  EXPECT_EQ(device->memoryPool, nullptr);
  EXPECT_EQ(device->deviceData[0], nullptr);
  EXPECT_EQ(device->samplers[2], nullptr);
  EXPECT_EQ(device->kernelCount, 1);
  EXPECT_EQ(device->programCount, 2);
  EXPECT_NE(device->context, nullptr);
  EXPECT_EQ(device->ready, 0);

  fake::State().log.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(device->Release(false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The log starts at the queue, as the earlier resources are not released twice. One kernel
  // follows, then an info query and a release for each of the two programs, and the context last,
  // after the objects made from it.
  EXPECT_EQ(fake::State().log,
            (std::vector<std::string>{"queue", "kernel", "programinfo", "program", "programinfo",
                                      "program", "contextinfo", "context"}));
  EXPECT_EQ(device->kernelCount, 0);
  EXPECT_EQ(device->programCount, 0);
  EXPECT_EQ(device->context, nullptr);
  EXPECT_EQ(device->queue, nullptr);
  EXPECT_EQ(fake::Window().windowsOpen + fake::Window().dcsOpen + fake::Window().contextsOpen, 0);
  // Released twice: nothing is left to give back.
  fake::State().log.clear();
  EXPECT_EQ(device->Release(true), 0);
  EXPECT_TRUE(fake::State().log.empty());
}

// Reset releases only the devices within the counts, then clears the thread table and closes the
// manager's own windows and contexts. The handles are planted directly in the fields, so the fakes
// never counted them as opened.
TEST(DeviceManagerReset, ReleasesDevicesWindowsAndContexts) {
  fake::InstallCL();
  fake::InstallWindowSystem();
  fake::InstallGL();
  fake::WS& ws = fake::Window();
  {
    auto manager = std::make_unique<DeviceManager>();
    manager->primary[0].queue = fake::Queue();
    manager->secondary[0].queue = fake::Queue();
    manager->secondary[1].queue = fake::Queue();
    manager->secondary[2].queue = fake::Queue(); // beyond the count: not the manager's to release
    manager->primaryCount = 1;
    manager->secondaryCount = 2;
    manager->defaultDevice = &manager->primary[0];
    SetThreadDevice(manager.get(), &manager->secondary[1]);
    manager->hiddenWindow = fake::NewWindowHandle();
    manager->hiddenDC = fake::NewDCHandle();
    manager->hiddenGLContext = fake::NewContextHandle();
    manager->windowContextCount = 2;
    for (int i = 0; i < 2; ++i) {
      manager->windowWindows[i] = fake::NewWindowHandle();
      manager->windowDCs[i] = fake::NewDCHandle();
      manager->windowGLContexts[i] = fake::NewContextHandle();
    }
    manager->sharedContextCount = 1;
    manager->sharedGLContexts[0] = fake::NewContextHandle();
    // The stored value only has to be non-null to mark the context as having a paired handle.
    manager->sharedHandles[0] = manager->sharedGLContexts[0];

    manager->Reset();
    // One primary and two secondary devices make three released queues; the one in secondary[2] is
    // beyond the count and survives.
    EXPECT_EQ(std::count(fake::State().log.begin(), fake::State().log.end(), "queue"), 3);
    EXPECT_NE(manager->secondary[2].queue, nullptr);
    EXPECT_EQ(manager->secondary[1].queue, nullptr);
    EXPECT_EQ(manager->primaryCount + manager->secondaryCount, 0);
    EXPECT_EQ(manager->defaultDevice, nullptr);
    EXPECT_EQ(manager->perThreadMode, 0);
    EXPECT_EQ(manager->threadIds[0], 0);
    EXPECT_EQ(manager->threadDeviceIndex[0], -1);
    EXPECT_EQ(manager->threadDevice[0], nullptr);
    EXPECT_EQ(manager->hiddenWindow, nullptr);
    EXPECT_EQ(manager->windowContextCount + manager->sharedContextCount, 0);
    EXPECT_EQ(manager->windowWindows[1], nullptr);
    EXPECT_EQ(manager->sharedHandles[0], nullptr);
    // The counts start at 0 and drop by one for each close. One hidden and two further windows
    // give -3, and contexts reach -4 because the shared one is added.
    EXPECT_EQ(ws.windowsOpen, -3); // the hidden window and both windows were destroyed
    EXPECT_EQ(ws.dcsOpen, -3);
    EXPECT_EQ(ws.contextsOpen, -4);
    EXPECT_EQ(ws.unregisterCalls, 1);
    EXPECT_EQ(fake::GLState().sharedReleases, 1);
    // The paired handle goes before its context.
    auto shared = std::find(ws.log.begin(), ws.log.end(), "releaseShared");
    // The iterator must be valid before the next line reads the entry after it.
    ASSERT_NE(shared, ws.log.end());
    EXPECT_EQ(*(shared + 1), "deleteContext");
    // The test takes back the queue it planted beyond the count before the manager is destroyed.
    manager->secondary[2].queue = nullptr;
  }
  // The fakes stay installed until here because the manager's destructor resets once more at the
  // end of the block.
  SetOpenCLFunctions(nullptr);
  SetWindowSystemFunctions(nullptr);
  SetGLFunctions(nullptr);
}

} // namespace
