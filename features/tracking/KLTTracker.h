#pragma once
// Kanade-Lucas-Tomasi feature trackers: good features (Shi-Tomasi score) are selected in a first
// image and tracked coarse to fine into a second (KLTTracking.h). Talvix_KLT_Global_Tracker also
// estimates the global motion between the two images (GlobalMotionEstimator.h). Callers hold a
// tracker through TalvixFeatureTracker and tell the classes apart by typeId.
//
// Results: 0; 1 memory; 5 when the border leaves no room in the working image (or an image is
// missing); 6 when the abort callback asked to stop (the tracker has then released its lists and
// must be allocated again); 7 when the global estimation fails; other PLErr codes of the work.
#include <cstdint>

#include "features/motion/GlobalMotionEstimator.h"
#include "features/tracking/FeatureTracks.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "image/filtering/Transform3x3.h"

inline constexpr int32_t kKLTTrackerId = 281086;
inline constexpr int32_t kKLTGlobalTrackerId = 110968;
// The search range the pyramid settings are made for, whatever the search value says.
inline constexpr int32_t kTrackerSearchRange = 30;

using TrackerAbortCallback = int (*)(void* userData);

struct QV_TrackingPlanes;

// Window size made odd, then levels, subsampling and border for the search range (see the
// implementation). The global tracker takes a coarser subsampling for many levels.
void updatePyramidSettings(QV_TrackerParams& params, bool globalTracker);

// The working scale of a tracker for an image: 720 over the smaller (KLT) or larger (global)
// side when that side is longer than 720, else 1; the working size rounds halves away from 0.
float trackerWorkingScale(int32_t width, int32_t height, bool globalTracker, int32_t* workingWidth,
                          int32_t* workingHeight);

class TalvixFeatureTracker : public QVMem {
public:
  TalvixFeatureTracker(const TalvixFeatureTracker&) = delete;
  TalvixFeatureTracker& operator=(const TalvixFeatureTracker&) = delete;

  // A list of features records, a table of frames x features and a history of frames records,
  // after releasing what was held (which restores the parameter defaults). 0, or 1 when memory
  // runs out (the tracker then holds no lists).
  virtual int32_t allocate(int32_t frames, int32_t features);
  // Frees the lists and restores every parameter default.
  virtual void release();
  // Index 0 minimum distance, 1 maximum residual, 2 smoothing (stored value x 0.25 + 1), 3 search
  // value, 4 window size (both then update the pyramid settings), 5 alpha margin, and on the
  // global tracker 6 luminance mode. Integer fields take the value truncated toward zero; other
  // indices are ignored (get returns 0).
  virtual void setParam(int32_t index, float value) = 0;
  virtual float getParam(int32_t index) const = 0;
  // Fills the list with good features of the image. The global tracker selects at full size and,
  // with prepareEstimator, readies its estimator with the image as the reference.
  virtual int32_t selectFeatures(PLImage* image, bool prepareEstimator = false) = 0;
  // Selects new features for the lost records only (0 at once when none is lost).
  virtual int32_t replaceLostFeatures(PLImage* image) = 0;
  // Tracks the list from image1 into image2 (of the same size). The global tracker then estimates its transforms:
  // model 3 all three kinds, else kind 0, 1 or 2 (model above 2 is 2); reuseReference stands the
  // estimator's reference for image1.
  virtual int32_t trackFeatures(PLImage* image1, PLImage* image2, int32_t model = 2,
                                bool reuseReference = false) = 0;
  virtual QV_FeatureList* featureList() const { return list_; }
  virtual QV_FeatureTable* featureTable() const { return table_; }
  virtual QV_FeatureHistory* featureHistory() const { return history_; }
  // List to table column frame (when the list matches the table), table to list, table row of a
  // feature to the history; nothing when the sizes or the index do not fit.
  virtual void storeFeatureList(int32_t frame);
  virtual void extractFeatureList(int32_t frame);
  virtual void extractFeatureHistory(int32_t feature);
  // Records whose status is >= 0.
  virtual int32_t countRemaining() const;
  // The estimated transforms and the estimation score (the KLT tracker: identity and 0).
  // globalTransform gives the similarity (or the one kind estimated), globalTransformB the rigid
  // and globalTransformC the translation.
  virtual float globalTransform(Transform3x3& out) const = 0;
  virtual float globalTransformB(Transform3x3& out) const = 0;
  virtual float globalTransformC(Transform3x3& out) const = 0;
  // The global estimator's change map for the two images under a transform; null for the KLT
  // tracker and when the map cannot be made.
  virtual uint8_t* globalQuery(int32_t* width, int32_t* height, PLImage* first, PLImage* second,
                               const Transform3x3& transform) = 0;
  virtual int32_t typeId() const = 0;
  // The trackers ask callback(userData) at their abort checks; non-zero stops them.
  virtual void setCallback(TrackerAbortCallback callback, void* userData);
  virtual ~TalvixFeatureTracker();

  const QV_TrackerParams& params() const { return *params_; }

protected:
  TalvixFeatureTracker();
  bool aborted() const { return callback_ && callback_(userData_) != 0; }
  void freeLists();
  // 7 for a missing or empty first image, 5 for a second image of another size, else 0.
  static int32_t checkTrackingPair(const PLImage* image1, const PLImage* image2);
  // The list has a record per feature of the table and frame is one of its columns.
  bool listFitsFrame(int32_t frame) const;
  void restoreDefaults();
  bool globalKind() const { return typeId() == kKLTGlobalTrackerId; }
  void setCommonParam(int32_t index, float value);
  float getCommonParam(int32_t index) const;
  // Builds the pyramids and gradients of both images at the working size and tracks the list
  // over the pool; the two working planes are then left in level 0 of planes_->pyramids[0] and
  // planes_->pyramids[3].
  int32_t trackPyramids(PLImage* image1, PLImage* image2, float scale, int32_t W, int32_t H,
                        float resampleBlur, bool thresholded);
  // The planes of a tracking call at the working size W x H, kept from the last call when it had
  // the same size and pyramid settings; null when memory runs out.
  QV_TrackingPlanes* trackingPlanes(int32_t W, int32_t H);
  void releasePlanes();

  friend TalvixFeatureTracker* createTracker(int32_t typeId);
  QV_TrackerParams* params_ = nullptr;
  QV_FeatureList* list_ = nullptr;
  QV_FeatureTable* table_ = nullptr;
  QV_FeatureHistory* history_ = nullptr;
  TrackerAbortCallback callback_ = nullptr;
  void* userData_ = nullptr;
  // Tracking a sequence calls again and again at one size: its tens of megabytes of planes are
  // kept rather than faulted in anew on every call.
  QV_TrackingPlanes* planes_ = nullptr;
};

class Talvix_KLT_Tracker : public TalvixFeatureTracker {
public:
  void setParam(int32_t index, float value) override;
  float getParam(int32_t index) const override;
  int32_t selectFeatures(PLImage* image, bool prepareEstimator = false) override;
  int32_t replaceLostFeatures(PLImage* image) override;
  int32_t trackFeatures(PLImage* image1, PLImage* image2, int32_t model = 2,
                        bool reuseReference = false) override;
  float globalTransform(Transform3x3& out) const override;
  float globalTransformB(Transform3x3& out) const override;
  float globalTransformC(Transform3x3& out) const override;
  uint8_t* globalQuery(int32_t*, int32_t*, PLImage*, PLImage*, const Transform3x3&) override {
    return nullptr;
  }
  int32_t typeId() const override { return kKLTTrackerId; }

private:
  friend TalvixFeatureTracker* createTracker(int32_t typeId);
  Talvix_KLT_Tracker() = default;
};

class Talvix_KLT_Global_Tracker : public TalvixFeatureTracker {
public:
  ~Talvix_KLT_Global_Tracker() override;
  void release() override;
  void setParam(int32_t index, float value) override;
  float getParam(int32_t index) const override;
  int32_t selectFeatures(PLImage* image, bool prepareEstimator = false) override;
  int32_t replaceLostFeatures(PLImage* image) override;
  int32_t trackFeatures(PLImage* image1, PLImage* image2, int32_t model = 2,
                        bool reuseReference = false) override;
  float globalTransform(Transform3x3& out) const override;
  float globalTransformB(Transform3x3& out) const override;
  float globalTransformC(Transform3x3& out) const override;
  uint8_t* globalQuery(int32_t* width, int32_t* height, PLImage* first, PLImage* second,
                       const Transform3x3& transform) override;
  int32_t typeId() const override { return kKLTGlobalTrackerId; }

private:
  friend TalvixFeatureTracker* createTracker(int32_t typeId);
  Talvix_KLT_Global_Tracker() = default;
  // The estimation on the two working planes; 0, 7 when it fails.
  int32_t runGlobalEstimation(const QV_FloatImage& first, const QV_FloatImage& second, float scale,
                              int32_t model, bool reuseReference);

  QV_GlobalMotionEstimator* estimator_ = nullptr;
  float score_ = 0.0f;
  Transform3x3 transformA_; // similarity, or the one kind estimated
  Transform3x3 transformB_; // translation
  Transform3x3 transformC_; // rigid
};

// kKLTTrackerId or kKLTGlobalTrackerId; null for another id or when memory runs out.
TalvixFeatureTracker* createTracker(int32_t typeId);
// Deletes a tracker of one of the two ids; null and other objects are left alone.
void destroyTracker(TalvixFeatureTracker* tracker);
