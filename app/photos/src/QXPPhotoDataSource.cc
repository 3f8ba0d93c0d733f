// The photo list's data source: the flat list and month groups, tiles, viewer pages.
#include "photos/QXPPhotoDataSource.h"

#include "photos/QXPPhotoManager.h"

QXPPhotoDataSourcePtr QXPPhotoDataSource::init() { return std::make_shared<QXPPhotoDataSource>(); }
QXPPhotoDataSource::QXPPhotoDataSource() : queue_(dispatch_queue_create("datasource.queue", DISPATCH_QUEUE_SERIAL)) {}
QXPPhotoDataSource::~QXPPhotoDataSource() = default;
